"""The five functions as editors and help() see them: each shows its
parameter names through a text signature, while its __doc__ stays None."""

import inspect
import pydoc

import pytest

import Quorvex

PARAMETERS = {
    "Quorvex_Strategy": ["casino", "table", "currency", "base_unit", "initial_balance", "goal",
                         "max_loss", "number", "to_addr", "version", "liveStats"],
    "Quorvex_Simulator": ["base_unit", "initial_balance", "goal", "max_loss"],
    "Quorvex_Percentage": ["base_unit", "initial_balance", "goal", "max_loss", "already_checked"],
    "Quorvex_Optimal_Base_Unit": ["casino", "table", "currency", "initial_balance", "goal",
                                  "max_loss"],
    "add_code_after_line": ["file_path", "code_to_add", "target_line"],
}


@pytest.fixture
def function(request, installer):
    name = request.param
    return getattr(installer if name == "add_code_after_line" else Quorvex, name)


@pytest.mark.parametrize("function, names", PARAMETERS.items(), indirect=["function"],
                         ids=list(PARAMETERS))
def test_signature_names_every_parameter_and_doc_stays_none(function, names):
    signature = inspect.signature(function)
    assert list(signature.parameters) == names
    for p in signature.parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert p.default is inspect.Parameter.empty
    assert function.__doc__ is None
    shown = pydoc.render_doc(function, renderer=pydoc.plaintext)
    assert f"{function.__name__}({', '.join(names)})" in shown


@pytest.mark.parametrize("function, names", PARAMETERS.items(), indirect=["function"],
                         ids=list(PARAMETERS))
def test_the_signature_names_are_the_ones_the_call_accepts(function, names):
    # Every name but the last given by keyword: the call is refused only for
    # the one missing parameter, so all the shown names are the real ones.
    given = {name: object() for name in names[:-1]}
    with pytest.raises(TypeError) as refused:
        function(**given)
    assert str(refused.value) == (f"{function.__name__}() takes exactly {len(names)} "
                                  f"positional arguments ({len(names) - 1} given)")
    with pytest.raises(TypeError, match="unexpected keyword argument 'not_a_parameter'"):
        function(**given, **{names[-1]: object()}, not_a_parameter=1)
