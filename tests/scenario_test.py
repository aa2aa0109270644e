"""The bench's scenarios as typed records: what a scenario may say is the list
of its fields, anything else is refused naming the scenario, and every
scenario of the bench's tables is one."""
import json
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import scenarios  # noqa: E402
from scenario import Scenario, ScenarioError  # noqa: E402

# legend, the scenario as JSON would give it, text the refusal must hold (None: taken)
CASES = [
    ("an empty scenario is the ordinary run", {}, None),
    ("a misspelt key", {"sped": 40}, "xoff: unknown key sped"),
    ("a misspelt key in an action", {"actions": [{"at": 5, "wirte": "41"}]},
     "xoff, action 0: unknown key wirte"),
    ("a misspelt key in a set", {"sets": [{"key": 4660, "nsem": 3}]}, "xoff, set 0: unknown key nsem"),
    ("an unknown state to wait for", {"actions": [{"at": 5, "write": "13", "when": "soon"}]},
     "unknown state 'soon'"),
    ("waiting in the wait is for a stop", {"actions": [{"at": 5, "when": "in_wait"}]},
     "is for a stop"),
    ("an unknown kind of standard output", {"stdout": "socket"}, "stdout is one of"),
    ("the real clock at another speed", {"no_faketime": True, "speed": 40}, "speed 1"),
]


def crosses(s):
    """What crosses to the inner bench, as JSON, comes back the same."""
    return Scenario.from_dict(json.loads(json.dumps(s.to_dict()))) == s


@pytest.mark.parametrize("given, refusal", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_scenario_record(given, refusal):
    if refusal is None:
        # What crosses to the inner bench comes back the same.
        assert crosses(Scenario.from_dict(given, "xoff"))
    else:
        with pytest.raises(ScenarioError) as refused:
            Scenario.from_dict(given, "xoff")
        assert refusal in str(refused.value)


TABLES = list(scenarios.SCENARIOS.items()) + list(scenarios.BOARD_SCENARIOS.items())


@pytest.mark.parametrize("scenario", [s for _, (_, s, _) in TABLES], ids=[n for n, _ in TABLES])
def test_every_scenario_of_the_tables_crosses_as_it_is(scenario):
    assert crosses(scenario)
