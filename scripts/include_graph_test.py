#!/usr/bin/env python3
"""The include graph's rules over small trees: each case builds a tree that
keeps every rule, adds one include, and names the rule it should break."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_graph  # noqa: E402

# A tree that keeps every rule: platform/base under libs/contracts under app.
SOUND = {
    'platform/base/include/base/json.hpp': '',
    'platform/http/include/http/client.hpp': '#include "base/json.hpp"\n',
    'libs/contracts/include/contracts/error.hpp': '#include <base/json.hpp>\n',
    'libs/rendezvous-client/include/rendezvous/proto.hpp': '#include "contracts/error.hpp"\n',
    'app/state/state.hpp': '#include "contracts/error.hpp"\n#include "http/client.hpp"\n',
    'app/keychain.hpp': '',
    'app/commands/table.hpp': '#include "app/state/state.hpp"\n',
    'app/headless.cpp': '#include "app/commands/table.hpp"\n',
    'app/desktop/bridge.cpp': '#include "app/commands/table.hpp"\n',
    # Tests may reach anywhere.
    'platform/base/tests/json_test.cpp': '#include "app/commands/table.hpp"\n',
    'app/tests/state_test.cpp': '#include "app/commands/table.hpp"\n',
}


def rules_broken(extra):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in {**SOUND, **extra}.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'a') as f:
                f.write(text)
        return include_graph.broken_rules(include_graph.graph(root))


class IncludeGraphRules(unittest.TestCase):
    def test_sound_tree_keeps_every_rule(self):
        self.assertEqual(rules_broken({}), [])

    def test_each_broken_rule_is_named(self):
        cases = [
            ('platform reaches libs', {'platform/http/src/client.cpp': '#include "contracts/error.hpp"\n'},
             ['upward: platform/http includes libs/contracts']),
            ('platform reaches app', {'platform/http/src/client.cpp': '#include "app/keychain.hpp"\n'},
             ['upward: platform/http includes app/keychain']),
            ('a library found by its include folder, not its own',
             {'platform/http/src/client.cpp': '#include <rendezvous/proto.hpp>\n'},
             ['upward: platform/http includes libs/rendezvous-client']),
            ('libs reaches app', {'libs/contracts/src/error.cpp': '#include "app/keychain.hpp"\n'},
             ['upward: libs/contracts includes app/keychain']),
            ('two libraries include each other',
             {'libs/contracts/include/contracts/error.hpp': '#include "rendezvous/proto.hpp"\n'},
             ['cycle: libs/contracts libs/rendezvous-client']),
            ('two platform folders include each other',
             {'platform/base/include/base/json.hpp': '#include "http/client.hpp"\n'},
             ['cycle: platform/base platform/http']),
            ('a root file and a folder of app include each other',
             {'app/keychain.hpp': '#include "app/state/state.hpp"\n',
              'app/state/state.cpp': '#include "app/keychain.hpp"\n'},
             ['cycle: app/keychain app/state/']),
            ('the command layer reached from below',
             {'app/keychain.cpp': '#include "app/commands/table.hpp"\n'},
             ['commands: app/keychain includes app/commands/ (only the entry points may)']),
        ]
        for name, extra, want in cases:
            with self.subTest(name):
                self.assertEqual(rules_broken(extra), want)

    def test_the_check_fails_the_run(self):
        with tempfile.TemporaryDirectory() as root:
            for rel, text in {**SOUND, 'platform/http/src/c.cpp': '#include "contracts/error.hpp"\n'}.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, 'a') as f:
                    f.write(text)
            self.assertEqual(include_graph.main([root]), 0)
            self.assertEqual(include_graph.main(['--check', root]), 1)


if __name__ == '__main__':
    unittest.main()
