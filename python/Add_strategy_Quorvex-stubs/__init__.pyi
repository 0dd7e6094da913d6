"""The Quorvex installer: importing it adds the strategy's option line to the
host page index.html (under sys._MEIPASS in a packaged host, else beside the
module), directly after the host's "Orvandel" option, once."""

from _typeshed import FileDescriptorOrPath

code1: str
"""The option line that the import inserts, with its line ends."""
base_path: str
"""The folder holding the host page."""
file_path_html: str
"""The host page the import edits."""

def add_code_after_line(
    file_path: FileDescriptorOrPath, code_to_add: str, target_line: str
) -> None:
    """Inserts `code_to_add` directly after the first line of the file that
    contains `target_line`, and writes the file back in full or not at all.

    Returns None on every path. A missing anchor prints "Target line '...' not
    found in file. Code not added." and leaves the file as it was; an error of
    the Exception family (missing file, no permission, undecodable text, full
    disk) prints "An error occurred: ..." and is not raised. Only a wrong call
    (TypeError), a keyboard interrupt or an exit request reaches the caller.
    """
