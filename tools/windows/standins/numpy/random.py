"""Stand-in for numpy.random in the Windows leg only: the test tools seed it
and save and restore its state around each example, nothing more."""

_state = None


def seed(value=None):
    global _state
    _state = value


def get_state():
    return _state


def set_state(state):
    global _state
    _state = state
