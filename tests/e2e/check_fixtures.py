"""The table of configuration and environment files in tests/data/config/check, read by
the check's test (test_operations.CheckConfigTest, ble_vesk --check-config) and by the
start-up's (test_startup.StartupCheckTest, the gateway itself).

NAME.expect holds one word a line ('#' starts a remark line):
  args ARG ...      the command line (default --check-config)
  status N          the check's exit status
  line REGEX        a line the check must write; absent REGEX, a line it must not
  nofile            no ./vesk_ini.cfg
  cfg OTHER         OTHER.cfg is the configuration file (default NAME.cfg)
  file FILE MODE    FILE of the table copied into the scratch directory with MODE (octal)
  env NAME=VALUE    a variable of the process environment (env NAME: left unset)
  startup REGEX     a line the gateway writes once at start-up, running on with it
NAME.env is an environment file the args may name. In it and in the args, @HERE@ stands
for the table's directory and @WORK@ for the scratch directory."""

import os
import re
import shutil

import harness

CHECK_DATA = os.path.join(harness.TREE, "tests", "data", "config", "check")


def names():
    return sorted(f[:-len(".expect")] for f in os.listdir(CHECK_DATA) if f.endswith(".expect"))


def load(name):
    case = {"args": ["--check-config"], "present": [], "absent": [], "status": None,
            "file": True, "cfg": name, "files": [], "env": {}, "startup": []}
    with open(os.path.join(CHECK_DATA, name + ".expect")) as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            word, _, rest = line.partition(" ")
            if word == "args":
                case["args"] = rest.split()
            elif word == "status":
                case["status"] = int(rest)
            elif word == "line":
                case["present"].append(rest)
            elif word == "absent":
                case["absent"].append(rest)
            elif word == "nofile":
                case["file"] = False
            elif word == "cfg":
                case["cfg"] = rest
            elif word == "file":
                path, mode = rest.split()
                case["files"].append((path, int(mode, 8)))
            elif word == "env":
                key, eq, value = rest.partition("=")
                case["env"][key] = value if eq else None
            elif word == "startup":
                case["startup"].append(rest)
            else:
                raise ValueError("%s.expect: unknown word %r" % (name, word))
    return case


def substitute(data, work):
    here, there = CHECK_DATA.encode(), work.encode()
    if data is None:
        return None
    if isinstance(data, str):
        return data.replace("@HERE@", CHECK_DATA).replace("@WORK@", work)
    return data.replace(b"@HERE@", here).replace(b"@WORK@", there)


def prepare(name, case, work):
    """Fills the scratch directory `work` for the row: its files and its environment
    file. Returns (configuration bytes or None, path of the environment file or None)."""
    for path, mode in case["files"]:
        shutil.copyfile(os.path.join(CHECK_DATA, path), os.path.join(work, path))
        os.chmod(os.path.join(work, path), mode)
    env_file = None
    source = os.path.join(CHECK_DATA, name + ".env")
    if os.path.exists(source):
        env_file = os.path.join(work, name + ".env")
        with open(source, "rb") as f:
            harness.write_file(env_file, substitute(f.read(), work))
    config = None
    cfg = os.path.join(CHECK_DATA, case["cfg"] + ".cfg")
    if case["file"] and os.path.exists(cfg):
        with open(cfg, "rb") as f:
            config = f.read()
    return config, env_file


def check_args(name, case, work, env_file):
    args = [substitute(a, work) for a in case["args"]]
    return [env_file if env_file and a == os.path.join(CHECK_DATA, name + ".env") else a
            for a in args]


NAME = re.compile(rb"[A-Za-z_][A-Za-z0-9_]*")


def service_environment(data):
    """The variables the service manager (systemd's EnvironmentFile=) takes from the
    bytes of an environment file, by its parser's rules: remarks only on lines of their
    own, a '#' after a value part of it, quotes at the start of a value, blanks at its end
    dropped; a name that is no variable's ("export NAME") left out."""
    found = {}
    state, key, value = "pre_key", bytearray(), bytearray()
    key_blank = value_blank = None
    blanks, newlines = b" \t\n\r", b"\n\r"

    def push():
        k = bytes(key if key_blank is None else key[:key_blank])
        if NAME.fullmatch(k):
            found[os.fsdecode(k)] = os.fsdecode(bytes(value))

    for c in data:
        ch = bytes([c])
        if state == "pre_key":
            if ch in b"#;":
                state = "comment"
            elif ch not in blanks:
                state, key_blank = "key", None
                key += ch
        elif state == "key":
            if ch in newlines:
                state = "pre_key"
                key.clear()
            elif ch == b"=":
                state, value_blank = "pre_value", None
            else:
                if ch not in blanks:
                    key_blank = None
                elif key_blank is None:
                    key_blank = len(key)
                key += ch
        elif state in ("pre_value", "value") and ch in newlines:
            if state == "value" and value_blank is not None:
                del value[value_blank:]
            push()
            state = "pre_key"
            key.clear()
            value.clear()
        elif state == "pre_value":
            if ch in b"'\"":
                state = "single" if ch == b"'" else "double"
            elif ch == b"\\":
                state = "escape"
            elif ch not in blanks:
                state = "value"
                value += ch
        elif state == "value":
            if ch == b"\\":
                state, value_blank = "escape", None
            else:
                if ch not in blanks:
                    value_blank = None
                elif value_blank is None:
                    value_blank = len(value)
                value += ch
        elif state == "escape":
            state = "value"
            if ch not in newlines:
                value += ch
        elif state == "single":
            if ch == b"'":
                state = "pre_value"
            else:
                value += ch
        elif state == "double":
            if ch == b'"':
                state = "pre_value"
            elif ch == b"\\":
                state = "double_escape"
            else:
                value += ch
        elif state == "double_escape":
            state = "double"
            if ch in b'"\\`$':
                value += ch
            elif ch != b"\n":
                value += b"\\" + ch
        elif state == "comment":
            if ch == b"\\":
                state = "comment_escape"
            elif ch in newlines:
                state = "pre_key"
        elif state == "comment_escape":
            state = "pre_key" if ch in newlines else "comment"
    if state not in ("pre_key", "key", "comment", "comment_escape"):
        if state == "value" and value_blank is not None:
            del value[value_blank:]
        push()
    return found
