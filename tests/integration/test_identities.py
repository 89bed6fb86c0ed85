"""Function identities and call-stack fingerprints are fixed-seed hashes: two interpreters
started separately (not forked from each other, so they share no seed) compute the same values
for the same code."""

import json
import os
import re
import unittest

import support

PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "programs", "identities.py")

REGISTERED_FUNCTION = re.compile(
    r'RegisterFunctionCommand \{ id: FunctionId\((\d+)\), filename: "(.*?)", function: "(.*?)", '
    r'linetable: Linetable \{ table: \[[^\]]*\], function_line_number: (-?\d+) \}')


class Identities(support.LauncherTestCase):

    def run_once(self, debug, hash_seed, cwd):
        """Returns (fingerprints, {(file, function, first line): identity}) of one run."""
        options = ["--no-report"] + (["--debug"] if debug else [])
        env = {"PYTHONHASHSEED": hash_seed}
        if debug:
            env["KESTROVIN_TRACE"] = "1"  # the command trace shows every function registration
        out = os.path.join(cwd, "fingerprints.json")
        result = self.run_program(PROGRAM, out, options=options, env=env, cwd=cwd)
        self.assertEqual(result.status, 0, result.stderr)
        with open(out, encoding="utf-8") as f:
            fingerprints = json.load(f)
        identities = {}
        for match in REGISTERED_FUNCTION.finditer(result.stdout):
            identity, filename, function, first_line = match.groups()
            if filename == PROGRAM:
                identities[(function, int(first_line))] = int(identity)
        return fingerprints, identities

    def test_separately_started_interpreters_agree(self):
        other_dir = support.make_temp_dir(self)
        # Different string-hash seeds and working directories: nothing of the process may leak in.
        first_prints, first_ids = self.run_once(debug=True, hash_seed="1", cwd=self.dir)
        second_prints, second_ids = self.run_once(debug=True, hash_seed="2", cwd=other_dir)
        release_prints, _ = self.run_once(debug=False, hash_seed="3", cwd=self.dir)

        expected_functions = {"<module>", "leaf", "method", "outer", "inner", "Holder"}
        self.assertEqual({function for function, _ in first_ids}, expected_functions)
        self.assertEqual(first_ids, second_ids)
        self.assertEqual(len(set(first_ids.values())), len(first_ids), "distinct functions share an identity")

        self.assertEqual(first_prints, second_prints)
        self.assertEqual(first_prints, release_prints, "the two deliverables hash differently")
        values = [first_prints["leaf"], *first_prints["outer"], first_prints["module"]]
        self.assertEqual(len(set(values)), len(values), "distinct call stacks share a fingerprint")


if __name__ == "__main__":
    unittest.main()
