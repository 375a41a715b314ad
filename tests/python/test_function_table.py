"""Invariants every function of the module keeps, checked over one table of
calls (support.worked_calls) instead of once per function group."""

import pytest

from support import NAMESPACE_LOOKUPS, restored_namespace, worked_calls

_CALLS = worked_calls()


@pytest.mark.parametrize("fn_name, attribute", [(name, attribute) for name, attributes in NAMESPACE_LOOKUPS.items()
                                                for attribute in attributes])
def test_missing_module_attribute_raises_name_error(mod, fn_name, attribute):
    with restored_namespace(mod), pytest.raises(NameError) as info:
        delattr(mod, attribute)
        getattr(mod, fn_name)(*_CALLS[fn_name])
    assert str(info.value) == f"name '{attribute}' is not defined"
