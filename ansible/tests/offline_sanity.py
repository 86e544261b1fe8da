"""offline_sanity.py VENV ANSIBLE-TEST-ARGUMENTS...: ansible-test, with the
environment each sanity test runs in made from Debian's packages.

ansible-test runs most sanity tests in a virtual environment of their own,
into which it installs pinned versions of pylint, yamllint, voluptuous and
the rest with pip, which needs the network. Here each of those environments
is one virtual environment at VENV, made once, that sees the system's
packages: the checkers are Debian's."""

import importlib
import json
import os
import sys
import venv

import ansible_test._internal as ansible_test
from ansible_test._internal.commands import sanity
from ansible_test._internal.host_configs import VirtualPythonConfig


def system_site_environment(path):
    def create(args, python, name, coverage=False, minimize=False):
        if not os.path.exists(os.path.join(path, "bin", "python")):
            venv.EnvBuilder(system_site_packages=True, with_pip=False, symlinks=True).create(path)
            # Read by ansible-test: PyYAML here has libyaml.
            with open(os.path.join(path, "meta.yaml.json"), "w", encoding="utf-8") as out:
                json.dump(True, out)
        return VirtualPythonConfig(version=python.version, path=os.path.join(path, "bin", "python"))
    return create


def main():
    create = system_site_environment(os.path.abspath(sys.argv[1]))
    sanity.create_sanity_virtualenv = create
    # The tests that import it by name.
    for name in ("import", "mypy"):
        importlib.import_module("ansible_test._internal.commands.sanity." + name).create_sanity_virtualenv = create
    sys.argv = ["ansible-test"] + sys.argv[2:]
    ansible_test.main()


if __name__ == "__main__":
    main()
