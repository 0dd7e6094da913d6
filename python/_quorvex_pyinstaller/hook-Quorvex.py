# Quorvex imports these when it loads. The imports are made from compiled
# code, where PyInstaller cannot see them, so a frozen host has to be told.
# In the order of the module's import list; Velmora, Percentages and
# Live_Graph are the host's own modules.
hiddenimports = [
    "Velmora",
    "time",
    "datetime",
    "os",
    "Percentages",
    "tkinter",
    "tkinter.messagebox",
    "imageio.v3",
    "pyautogui",
    "json",
    "pynput.mouse",
    "PIL.Image",
    "PIL.ImageTk",
    "numpy",
    "Live_Graph",
    "re",
    "math",
    "random",
    "decimal",
    "collections",
    "threading",
    "tkinter.simpledialog",
]
