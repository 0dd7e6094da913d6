"""The exact-odds module over its life in a process: imported again as a new
module object, reloaded, created without being executed, and imported in
another interpreter. Each module object has its own types and gives the
same figures; none crashes."""

import textwrap


def test_each_import_is_a_module_of_its_own_with_the_same_figures(py):
    out = py(textwrap.dedent("""
        import importlib, sys
        import quorvex_odds._odds as first

        def figures(module):
            try:
                module.exact_odds(1, 100, 20, 10**60)
            except module.OddsLimitError as exc:
                refused = str(exc)
            return module.exact_odds(0.2, 100, 20, 50), module._run_start(1, 100, 20, 50), refused

        before = figures(first)
        del sys.modules["quorvex_odds._odds"]
        second = importlib.import_module("quorvex_odds._odds")
        assert second is not first
        # Its own types, and its functions raise its own error.
        assert second.OddsLimitError is not first.OddsLimitError
        assert second.Odds is not first.Odds
        assert figures(second) == before
        assert type(second.exact_odds(1, 100, 20, 50)) is second.Odds
        # The first module still works, with its own types.
        assert figures(first) == before
        assert type(first.exact_odds(1, 100, 20, 50)) is first.Odds
        # A reload keeps the module object and what it holds.
        odds_type = second.Odds
        assert importlib.reload(second) is second
        assert second.Odds is odds_type and figures(second) == before
        print("ok")
    """))
    assert out.stdout.strip() == "ok", out.stderr


def test_a_module_created_and_not_executed_refuses_calls(py):
    # The import machinery's two steps, the second left out: the functions
    # exist, the state they need does not.
    out = py(textwrap.dedent("""
        import _imp, importlib.machinery, importlib.util, random
        package = importlib.util.find_spec("quorvex_odds")
        origin = importlib.machinery.PathFinder.find_spec(
            "_odds", package.submodule_search_locations).origin
        spec = importlib.util.spec_from_file_location("quorvex_odds._odds", origin)
        module = _imp.create_dynamic(spec)
        for call in (lambda: module.exact_odds(1, 100, 20, 50),
                     lambda: module.exact_chance(1, 100, 20, 50),
                     lambda: module._run_start(1, 100, 20, 50),
                     lambda: module._host_estimate(1, 100, 20, 50, globals())):
            try:
                call()
            except SystemError as exc:
                print(exc)
        _imp.exec_dynamic(module)
        print(module.exact_odds(1, 100, 20, 50).goal_probability > 0)
        print(0 <= module._host_estimate(1, 100, 20, 50, globals()) <= 100)
    """))
    assert out.stdout.splitlines() == ["quorvex_odds._odds is not initialised"] * 4 + ["True"] * 2, out.stderr


def test_a_second_interpreter_imports_a_module_of_its_own_with_the_same_figures(py):
    # A subinterpreter sharing the main one's lock, as embedding hosts make
    # them, gets a module of its own and the same figures and host estimates
    # from the same seeds, also after another one has come and gone; one
    # with a lock of its own is refused by the import machinery.
    figures = textwrap.dedent("""
        import random, sys
        import quorvex_odds._odds as odds

        def figures():
            try:
                odds.exact_odds(1, 100, 20, 10**60)
            except odds.OddsLimitError as exc:
                refused = (type(exc).__name__, str(exc))
            random.seed(5)
            estimates = [odds._host_estimate(b, 100, 20, 50, globals()) for b in (1, 0.5, 0.2)]
            return (tuple(odds.exact_odds(0.2, 100, 20, 50)), odds.exact_chance(1, 100, 20, 50),
                    odds._run_start(1, 100, 20, 50), refused, estimates, random.getrandbits(64))

        def show(who):
            print(who, repr(figures()), flush=True)
    """)
    out = py(figures + textwrap.dedent(f"""
        import _xxsubinterpreters as interpreters
        show("main")
        for isolated in (False, False, True):
            sub = interpreters.create(isolated=isolated)
            try:
                interpreters.run_string(sub, {figures!r} + 'show("sub")')
            except interpreters.RunFailedError as exc:
                print("refused:", exc, flush=True)
            interpreters.destroy(sub)
        show("main")
    """))
    lines = out.stdout.splitlines()
    assert len(lines) == 5, out
    here = lines[0].removeprefix("main ")
    assert lines[1:3] == ["sub " + here] * 2 and lines[4] == "main " + here, out.stdout
    assert lines[3] == ("refused: <class 'ImportError'>: module quorvex_odds._odds does not support "
                        "loading in subinterpreters"), out.stdout
    assert "None" not in here, here
