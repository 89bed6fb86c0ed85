"""Structural checks of real flame-graph and chart output, parsed as XML."""

import os
import subprocess
import unittest
import xml.etree.ElementTree as ET

TOOL = os.environ["KESTROVIN_SVG_TOOL"]
NS = {"svg": "http://www.w3.org/2000/svg"}


def render(lines, *args, kind="flamegraph"):
    done = subprocess.run([TOOL, kind, *args], input="\n".join(lines).encode(), capture_output=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError(done.stderr.decode())
    return done.stdout


class Frame:
    def __init__(self, g):
        self.g = g
        self.rect = g.find(".//svg:rect", NS)
        self.title = g.find(".//svg:title", NS).text
        self.name = self.title[: self.title.rindex(" (")]
        self.x = float(self.rect.get("x").rstrip("%"))
        self.width = float(self.rect.get("width").rstrip("%"))
        self.y = float(self.rect.get("y"))
        self.start = float(self.rect.get("data-s"))
        self.value = float(self.rect.get("data-v"))
        text = g.find(".//svg:text", NS)
        self.label = text.text if text is not None else None
        self.label_x = text.get("x") if text is not None else None
        self.label_dx = text.get("dx") if text is not None else None

    def __repr__(self):
        return f"Frame({self.name!r}, x={self.x}, w={self.width}, y={self.y})"


def frames_of(svg_bytes):
    root = ET.fromstring(svg_bytes)
    viewport = root.find("svg:svg[@id='frames']", NS)
    assert viewport is not None, "no frame viewport"
    return root, [Frame(g) for g in viewport.findall("svg:g", NS)]


def by_name(frames):
    return {f.name: f for f in frames}


class FlamegraphLayout(unittest.TestCase):
    LINES = ["main;a;x 6", "main;b 3", "main;a;y 1", "main;a 2", "bad line", "other;deep;deeper 4"]

    def test_widths_follow_counts_and_children_sit_inside_parents(self):
        _, frames = frames_of(render(self.LINES))
        f = by_name(frames)
        self.assertEqual(sorted(f), ["a", "all", "b", "deep", "deeper", "main", "other", "x", "y"])
        total = 16
        for name, count in [("all", 16), ("main", 12), ("a", 9), ("x", 6), ("y", 1), ("b", 3), ("other", 4)]:
            self.assertAlmostEqual(f[name].width, count / total * 100, places=3, msg=name)
        # Sorted by name at each level: a before b, main before other; x before y.
        self.assertLess(f["a"].x, f["b"].x)
        self.assertLess(f["main"].x, f["other"].x)
        self.assertAlmostEqual(f["x"].x, f["a"].x, places=3)
        self.assertAlmostEqual(f["y"].x, f["x"].x + f["x"].width, places=3)
        # Normal direction: root at the bottom, callees above.
        self.assertGreater(f["all"].y, f["main"].y)
        self.assertGreater(f["main"].y, f["a"].y)
        self.assertEqual(f["a"].y, f["deep"].y)

    def test_inverted_puts_the_root_on_top(self):
        _, frames = frames_of(render(self.LINES, "--inverted"))
        f = by_name(frames)
        self.assertLess(f["all"].y, f["main"].y)
        self.assertLess(f["main"].y, f["a"].y)
        self.assertLess(f["a"].y, f["x"].y)

    def test_reversed_stacks_root_the_graph_at_the_leaves(self):
        _, frames = frames_of(render(["main;a;leaf 3", "main;b;leaf 2", "main;c 5"], "--reverse"))
        roots = [fr for fr in frames if fr.name != "all" and fr.y == max(x.y for x in frames if x.name != "all")]
        self.assertEqual(sorted(r.name for r in roots), ["c", "leaf"])
        leaf = by_name(frames)["leaf"]
        self.assertAlmostEqual(leaf.width, 50, places=3)
        self.assertEqual(sum(1 for fr in frames if fr.name == "main"), 3, "once under each of a, b and c")

    def test_min_width_prunes_frames_with_their_descendants(self):
        lines = ["big 998", "tiny;child;grandchild 2"]
        # 2 of 1000 is 0.2 % = 2.36 px of 1180.
        cases = [
            ([], True),
            (["--min-width", "2.3"], True),
            (["--min-width", "2.4"], False),
            (["--min-width-percent", "0.2"], True),
            (["--min-width-percent", "0.21"], False),
        ]
        for args, kept in cases:
            with self.subTest(args=args):
                names = {fr.name for fr in frames_of(render(lines, *args))[1]}
                self.assertEqual({"tiny", "child", "grandchild"} <= names, kept)
                self.assertEqual(bool({"tiny", "child", "grandchild"} & names), kept)
                self.assertIn("big", names)

    def test_flame_chart_keeps_time_order_oldest_left(self):
        # Newest first: the last line is the oldest sample.
        lines = ["t;c 1", "t;a 1", "t;a 1", "t;b 1", "t;a 1"]
        _, frames = frames_of(render(lines, "--flame-chart", "--inverted"))
        level = sorted((fr for fr in frames if fr.name in "abc"), key=lambda fr: fr.x)
        self.assertEqual([fr.name for fr in level], ["a", "b", "a", "c"])
        self.assertEqual([round(fr.width) for fr in level], [20, 20, 40, 20])
        self.assertEqual(sum(1 for fr in frames if fr.name == "t"), 1)

    def test_no_sort_merges_only_adjacent_lines(self):
        _, frames = frames_of(render(["b 1", "a 1", "a 1", "b 1"], "--no-sort"))
        top = sorted((fr for fr in frames if fr.name != "all"), key=lambda fr: fr.x)
        self.assertEqual([(fr.name, round(fr.width)) for fr in top], [("b", 25), ("a", 50), ("b", 25)])

    def test_labels_fit_their_frames(self):
        long = "function_with_a_rather_long_name_" * 4
        _, frames = frames_of(render([f"{long};x 1", "y 199"], "--width", "1200"))
        f = by_name(frames)
        self.assertEqual(f["y"].label, "y")
        self.assertIsNone(f["x"].label, "0.5 % of 1180 px holds no label")
        self.assertEqual(f[long].label, None)
        _, frames = frames_of(render([f"{long};x 50", "y 50"]))
        label = by_name(frames)[long].label
        self.assertTrue(label.endswith("..") and long.startswith(label[:-2]), label)
        self.assertLessEqual(len(label) * 12 * 0.59, 590)


class FluidRoot(unittest.TestCase):
    def test_root_is_as_wide_as_its_viewer_and_as_high_as_its_rows(self):
        # Nothing scales the drawing: each level of depth adds one row of the frame height.
        for args, row in [([], 16), (["--frame-height", "22", "--font-size", "16", "--subtitle", "s"], 22),
                          (["--flame-chart", "--inverted", "--width", "600"], 16)]:
            with self.subTest(args=args):
                shallow, _ = frames_of(render(["a 1"], *args))
                deep, _ = frames_of(render(["a;b;c;d 1"], *args))
                for root in (shallow, deep):
                    self.assertEqual(root.get("width"), "100%")
                    self.assertRegex(root.get("height"), r"^[1-9]\d*$")
                    self.assertIsNone(root.get("viewBox"))
                    self.assertIsNone(root.get("preserveAspectRatio"))
                self.assertEqual(int(deep.get("height")) - int(shallow.get("height")), 3 * row)

    def test_what_spans_the_width_is_placed_in_percent_or_from_an_edge(self):
        root, frames = frames_of(render(["main;a 3", "main;b 1"], "--title", "T", "--subtitle", "S"))
        texts = {t.get("id"): t for t in root.findall("svg:text", NS)}
        self.assertEqual([texts[i].get("x") for i in ("title", "subtitle")], ["50%", "50%"])
        for end in ("search", "matched"):
            self.assertEqual((texts[end].get("x"), texts[end].get("dx")), ("100%", "-10"))
        for start in ("unzoom", "details"):
            self.assertEqual(texts[start].get("x"), "10")
        background = root.find("svg:rect", NS)
        self.assertEqual((background.get("width"), background.get("height")), ("100%", "100%"))
        viewport = root.find("svg:svg[@id='frames']", NS)
        self.assertEqual((viewport.get("x"), viewport.get("width")), ("10", "1180"))
        # A label sits a few pixels into its frame whatever the frame's width in pixels.
        labelled = [f for f in frames if f.label]
        self.assertGreater(len(labelled), 3)
        for f in labelled:
            self.assertEqual((f.label_x, f.label_dx), (f.rect.get("x"), "3"), f)


class FlamegraphDocument(unittest.TestCase):
    OPTION_SETS = [
        [],
        ["--inverted", "--diffusion", "--pretty", "--palette", "mem", "--count-name", "MiB", "--factor",
         str(2**-20), "--min-width-percent", "0.2", "--font-type", "monospace", "--font-size", "16",
         "--frame-height", "22"],
        ["--flame-chart", "--no-sort", "--bgcolor", "fcfcfc", "--title", "", "--count-name", "ms"],
        ["--reverse", "--subtitle", "__QRV-SUBTITLE-HERE__", "--palette", "python"],
    ]
    NASTY = ["m<a>in;f&g;\"q\";'s' 3", "main;\uff1b\u12e4\u2800 x = 1 2", "main;</svg></svg> 1", "main 1"]

    def test_every_option_set_gives_well_formed_svg_ending_in_closed_frames(self):
        for args in self.OPTION_SETS:
            with self.subTest(args=args):
                out = render(self.NASTY, *args)
                root, frames = frames_of(out)
                self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
                self.assertTrue(out.endswith(b"</svg></svg>\n"))
                self.assertEqual(out.count(b"</svg></svg>"), 1)
                names = {fr.name for fr in frames}
                self.assertIn("m<a>in", names)
                self.assertIn("'s'", names)
                self.assertIn("\"q\"", names)
                self.assertIn("\uff1b\u12e4\u2800 x = 1", names)
                self.assertIn("</svg></svg>", names)

    def test_subtitle_marker_and_title_survive(self):
        out = render(["a 1"], "--title", "Runtime flamegraph", "--subtitle", "__QRV-SUBTITLE-HERE__")
        root, _ = frames_of(out)
        texts = {t.get("id"): t.text for t in root.findall("svg:text", NS)}
        self.assertEqual(texts["title"], "Runtime flamegraph")
        self.assertEqual(texts["subtitle"], "__QRV-SUBTITLE-HERE__")

    def test_timeline_post_processing_leaves_valid_xml(self):
        # What the thread timelines do with the renderer's end.
        out = render(["\u25b7 (Unstarted thread) \u25b7 94", "main;\u27a4 CPU \u27a4 94"], "--flame-chart",
                     "--inverted", "--bgcolor", "fcfcfc", "--title", "", "--font-type", "monospace").decode()
        extra = ("\n</svg>\n<style type=\"text/css\">\n#frames rect { fill: red; }\n</style>"
                 "\n<script type=\"text/ecmascript\"><![CDATA[\nfunction zoom(obj) {}\n]]></script>\n</svg>\n")
        patched = out.replace("</svg></svg>", extra)
        root = ET.fromstring(patched.encode())
        self.assertEqual(len(root.findall("svg:script", NS)), 2)
        self.assertEqual(root.find("svg:rect", NS).get("fill"), "#fcfcfc")

    def test_frame_attributes_classes(self):
        import tempfile
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False, encoding="utf-8") as f:
            f.write("\u27a4 CPU \u27a4\tclass=running-frame\n\u29d7 Waiting \u29d7\tclass=waiting-frame\n")
        try:
            out = render(["main;\u27a4 CPU \u27a4 3", "main;\u29d7 Waiting \u29d7 1"], "--attributes", f.name)
        finally:
            os.unlink(f.name)
        _, frames = frames_of(out)
        classes = {fr.name: fr.g.get("class") for fr in frames}
        self.assertEqual(classes["\u27a4 CPU \u27a4"], "running-frame")
        self.assertEqual(classes["\u29d7 Waiting \u29d7"], "waiting-frame")
        self.assertIsNone(classes["main"])

    def test_output_is_deterministic(self):
        lines = [f"main;f{i % 7};g{i % 3} {i + 1}" for i in range(50)]
        self.assertEqual(render(lines, "--diffusion"), render(list(reversed(lines)), "--diffusion"))


class ThreadChart(unittest.TestCase):
    def test_chart_is_well_formed_and_its_root_width_replaceable(self):
        out = render(["CPU 178 178 255: 1 0.5 2 1", "Waiting 255 178 100: 0 1.5 0 1"], kind="chart").decode()
        ET.fromstring(out.encode())
        self.assertEqual(out.count(' width="1150" '), 1)
        stretched = out.replace(' width="1150" ', '  preserveAspectRatio="none" ')
        root = ET.fromstring(stretched.encode())
        self.assertEqual(root.get("preserveAspectRatio"), "none")
        self.assertIsNone(root.get("width"))
        self.assertEqual(root.get("viewBox"), "0 0 1150 288")
        paths = root.findall(".//svg:path", NS)
        self.assertEqual([p.get("stroke") for p in paths], ["#b2b2ff", "#ffb264"])
        texts = [t.text for t in root.iter("{http://www.w3.org/2000/svg}text")]
        self.assertIn("# threads", texts)
        self.assertIn("CPU", texts)
        self.assertIn("Waiting", texts)


if __name__ == "__main__":
    unittest.main()
