#!/usr/bin/env python3
"""tools/check-rings.py on small trees: what it refuses, naming file and line."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-rings.py")


def check(files):
    with tempfile.TemporaryDirectory() as src:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
            with open(os.path.join(src, path), "w") as f:
                f.write(text)
        run = subprocess.run([sys.executable, SCRIPT, src], capture_output=True, text=True)
        return run.returncode, run.stdout


class CheckRings(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("inward includes hold", {"core/a.hpp": '#include "util/b.hpp"\n', "app/m.cpp": '#include "core/a.hpp"\n',
                                      "platform/linux/x/p.hpp": '#include "core/a.hpp"\n'}, 0, None),
            ("lower ring includes a higher one", {"core/a.hpp": '#pragma once\n#include "commands/d.hpp"\n'}, 1,
             "src/core/a.hpp:2: core (core) includes commands/d.hpp from the higher ring commands"),
            ("platform includes app", {"platform/linux/x/p.cpp": '#include "app/startup.hpp"\n'}, 1,
             "src/platform/linux/x/p.cpp:1:"),
            ("two features include each other", {"wms/a.hpp": '#include "cloud/b.hpp"\n',
                                                 "cloud/b.cpp": '\n#include "wms/a.hpp"\n'}, 1,
             "src/cloud/b.cpp:2: cloud includes wms, and src/wms/a.hpp:1: wms includes cloud"),
            ("a folder without a ring", {"extra/e.cpp": '#include "core/a.hpp"\n'}, 1,
             "src/extra/e.cpp: folder extra has no ring"),
            ("a folder marked in its CMakeLists.txt is a feature",
             {"notes/CMakeLists.txt": "varn_module(notes RING features\n  SOURCES n.cpp)\n",
              "notes/n.cpp": '#include "core/a.hpp"\n#include "wms/q.hpp"\n',
              "app/w.cpp": '#include "notes/n.hpp"\n'}, 0, None),
            ("a marked feature includes a higher ring",
             {"notes/CMakeLists.txt": "varn_module(notes RING features SOURCES n.cpp)\n",
              "notes/n.cpp": '#include "commands/d.hpp"\n'}, 1,
             "src/notes/n.cpp:1: notes (features) includes commands/d.hpp from the higher ring commands"),
            ("a folder whose CMakeLists.txt names no ring",
             {"extra/CMakeLists.txt": "varn_module(extra SOURCES e.cpp)\n", "extra/e.cpp": "\n"}, 1,
             "src/extra/e.cpp: folder extra has no ring"),
            ("a new folder marked as another ring than features",
             {"extra/CMakeLists.txt": "varn_module(extra RING core SOURCES e.cpp)\n", "extra/e.cpp": "\n"}, 1,
             "src/extra/CMakeLists.txt: marks extra as ring core, but a folder of its own may be marked only as"),
            ("a mark that disagrees with the named rings",
             {"core/CMakeLists.txt": "varn_module(core RING features SOURCES a.cpp)\n", "core/a.cpp": "\n"}, 1,
             "src/core/CMakeLists.txt: marks core as ring features, but it is in ring core"),
            ("a feature's source and app may include a platform header",
             {"desktop/s_linux.cpp": '#include "platform/linux/x/p.hpp"\n',
              "app/w.hpp": '#include "platform/linux/x/p.hpp"\n'}, 0, None),
            ("a feature's header includes a platform header", {"desktop/s.hpp": '#include "platform/linux/x/p.hpp"\n'},
             1, "src/desktop/s.hpp:1: the header of desktop includes the system's platform/linux/x/p.hpp"),
        ]
        for name, files, code, line in cases:
            with self.subTest(name):
                got_code, out = check(files)
                self.assertEqual(got_code, code, out)
                if line:
                    self.assertIn(line, out)


if __name__ == "__main__":
    unittest.main()
