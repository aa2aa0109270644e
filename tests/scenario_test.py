#!/usr/bin/env python3
"""The bench's scenarios as typed records: what a scenario may say is the list
of its fields, anything else is refused naming the scenario, and every
scenario of the bench's tables is one."""
import json
import os
import sys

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


def main():
    failures = []
    for legend, d, refusal in CASES:
        try:
            s = Scenario.from_dict(d, "xoff")
            said = None
            # What crosses to the inner bench comes back the same.
            ok = refusal is None and crosses(s)
        except ScenarioError as e:
            said = str(e)
            ok = refusal is not None and refusal in said
        print(f"  {'ok ' if ok else 'BAD'} {legend}: {said or 'taken'}")
        if not ok:
            failures.append(legend)
    tables = list(scenarios.SCENARIOS.items()) + list(scenarios.BOARD_SCENARIOS.items())
    round_trip = [name for name, (_, s, _) in tables if not crosses(s)]
    print(f"  {'ok ' if not round_trip else 'BAD'} every scenario of the tables is a record "
          f"that crosses as it is: {round_trip or len(tables)}")
    if round_trip:
        failures.append("the tables")
    print("FAIL: " + "; ".join(failures) if failures else "PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
