import pytest

from route_checks import STORAGE_STATES


@pytest.fixture(params=STORAGE_STATES)
def storage_state(request):
    """Each place the rows of a table can be in when a statement runs."""
    return request.param
