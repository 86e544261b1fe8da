# SPDX-License-Identifier: GPL-3.0-or-later
"""offline_sanity.py VENV ANSIBLE-TEST-ARGUMENTS...: ansible-test, with the
environment each sanity test runs in made from Debian's packages.

ansible-test runs most sanity tests in a virtual environment of their own,
into which it installs pinned versions of pylint, yamllint, voluptuous and
the rest with pip, which needs the network. Here those environments are one
virtual environment under VENV that sees the system's packages, so the
checkers are Debian's, and for the import test one that sees none."""

import importlib
import json
import os
import sys
import venv

import ansible_test._internal as ansible_test
from ansible_test._internal.commands import sanity
from ansible_test._internal.host_configs import VirtualPythonConfig


def environment(path, system_site_packages):
    if not os.path.exists(os.path.join(path, "bin", "python")):
        venv.EnvBuilder(system_site_packages=system_site_packages, with_pip=False, symlinks=True).create(path)
        # Read by ansible-test: PyYAML here has libyaml.
        with open(os.path.join(path, "meta.yaml.json"), "w", encoding="utf-8") as out:
            json.dump(True, out)
    return os.path.join(path, "bin", "python")


def debian_environments(path):
    # ansible-test passes all five, some by name, whether used or not.
    def create(args, python, name, coverage=False, minimize=False):  # pylint: disable=unused-argument
        # The import test imports the collection's code where a host runs it,
        # with the standard library alone (ansible-test adds ansible's own
        # code); its YAML reading ("import" alone) runs on the controller.
        if name.startswith("import."):
            interpreter = environment(os.path.join(path, "bare"), False)
        else:
            interpreter = environment(os.path.join(path, "debian"), True)
        return VirtualPythonConfig(version=python.version, path=interpreter)
    return create


def main():
    create = debian_environments(os.path.abspath(sys.argv[1]))
    sanity.create_sanity_virtualenv = create
    # The tests that import it by name.
    for name in ("import", "mypy"):
        importlib.import_module("ansible_test._internal.commands.sanity." + name).create_sanity_virtualenv = create
    sys.argv = ["ansible-test"] + sys.argv[2:]
    ansible_test.main()


if __name__ == "__main__":
    main()
