"""Lists the end-to-end test classes for CMake (tests/e2e.cmake), one line each:

    module.Class|label|program ...|processors

Every class of a tests/e2e/test_*.py file whose name ends in "Test" is a ctest test of
its own; base classes end in "Case" (GatewayCase, DeliveryCase, ...) and are never run
alone. A class is labelled "endurance" when it, or a base class of it in the same file,
says so with a class attribute `CTEST_LABEL = "endurance"`; every other class is "e2e".
`CTEST_REQUIRES = ("openssl",)`, inherited the same way, names programs the class needs:
without one of them at configure time the class is left out. `CTEST_PROCESSORS = 2`,
inherited the same way, is for a class that keeps processors busy (a stream at the
line's full speed): ctest -j counts it as that many tests, so that the rows that only
wait on timers run many at once beside it without starving it (1 when not set).

The files are read, not imported: listing needs neither the gateway nor a broker."""

import ast
import os
import sys


def literal(node):
    try:
        return ast.literal_eval(node)
    except ValueError:
        return None


def own_settings(cls):
    """The CTEST_* attributes set in the class body itself."""
    found = {}
    for stmt in cls.body:
        if isinstance(stmt, ast.Assign):
            for target in stmt.targets:
                if isinstance(target, ast.Name) and target.id.startswith("CTEST_"):
                    found[target.id] = literal(stmt.value)
    return found


def setting(name, cls, classes, default):
    """The attribute as Python would find it, through the bases defined in the file."""
    own = own_settings(cls)
    if name in own:
        return own[name]
    for base in cls.bases:
        if isinstance(base, ast.Name) and base.id in classes:
            value = setting(name, classes[base.id], classes, None)
            if value is not None:
                return value
    return default


def cases(path):
    module = os.path.splitext(os.path.basename(path))[0]
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    for name, cls in classes.items():
        if not name.endswith("Test"):
            continue
        label = setting("CTEST_LABEL", cls, classes, "e2e")
        requires = setting("CTEST_REQUIRES", cls, classes, ())
        processors = setting("CTEST_PROCESSORS", cls, classes, 1)
        if label not in ("e2e", "endurance"):
            raise SystemExit("%s: %s: CTEST_LABEL must be \"e2e\" or \"endurance\"" % (path, name))
        if not isinstance(processors, int) or processors < 1:
            raise SystemExit("%s: %s: CTEST_PROCESSORS must be a whole number from 1" % (path, name))
        yield "%s.%s|%s|%s|%d" % (module, name, label, " ".join(requires), processors)


def main(paths):
    for path in sorted(paths):
        for line in cases(path):
            print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
