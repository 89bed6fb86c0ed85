#include "svg/flamegraph.h"

namespace kestrovin::svg {

// Plain script, no libraries: it runs the same whether the SVG is opened alone or embedded
// with <object>. Frame geometry lives on each <rect>: data-s (start) and data-v (width) in
// counts, x/width in percent of the frame viewport. `zoom` is a global function called by
// name, so a later script may replace it.
//
// The root is as wide as whatever shows it; the frame viewport spans it less its padding on
// both sides. Its width in pixels is measured at load and on every resize, and the labels are
// cut for it (the document comes with labels cut for its nominal width). A page that shows only
// a slice of the graph (a zoomed timeline) says which, and the labels go into that slice.
const std::string_view FLAMEGRAPH_SCRIPT = R"JS("use strict";
var details, searchbtn, unzoombtn, matchedtxt, frameView;
var total = 0, framesX = 10, framesWidth = 1, charWidth = 7, textDy = 10, inverted = false;
var zoomedFrame = null, searchTerm = null, fitPending = false, charMeasured = false;
var SVGNS = "http://www.w3.org/2000/svg";
var TEXT_INSET = 3;
// One record per frame, in document order: its elements, its place in percent of the frame
// viewport and what its label shows, so that fitting is arithmetic and touches only labels
// that change.
var frames = [];
// The part of the root the viewer shows, in fractions of its width: all of it unless the page
// that embeds the graph says otherwise (a zoomed timeline shows a slice of a wider graph).
var visibleLeft = 0, visibleRight = 1;
// What the labels were last fitted for: at first the document's nominal width, all of it shown.
var fitted = null;

function init(evt) {
    details = document.getElementById("details").firstChild;
    searchbtn = document.getElementById("search");
    unzoombtn = document.getElementById("unzoom");
    matchedtxt = document.getElementById("matched");
    frameView = document.getElementById("frames");
    total = parseFloat(frameView.getAttribute("data-total")) || 0;
    framesX = parseFloat(frameView.getAttribute("x")) || 0;
    framesWidth = parseFloat(frameView.getAttribute("width")) || 1;
    charWidth = parseFloat(frameView.getAttribute("data-fw")) || 7;
    textDy = parseFloat(frameView.getAttribute("data-ty")) || 10;
    inverted = frameView.getAttribute("data-inverted") === "1";
    var els = frameView.children;
    for (var i = 0; i < els.length; i++) frames.push(new Frame(els[i]));
    fitted = {width: framesWidth, charWidth: charWidth, left: 0, right: 1};
    fit_width();
    window.addEventListener("resize", schedule_fit, false);
}

function Frame(g) {
    // <g>, with a link <a> around the rest when the frame has one: <title>, <rect>, <text>.
    var c = g.firstElementChild;
    if (c && c.tagName === "a") c = c.firstElementChild;
    while (c && c.tagName !== "rect") c = c.nextElementSibling;
    var r = c || rect_of(g), t = r.nextElementSibling;
    this.g = g;
    this.rect = r;
    this.text = t && t.tagName === "text" ? t : null;
    this.s = num(r, "data-s");
    this.v = num(r, "data-v");
    this.y = num(r, "y");
    this.x = total > 0 ? this.s / total * 100 : 0;
    this.w = total > 0 ? this.v / total * 100 : 0;
    this.hidden = false;
    this.tx = this.x;   // the label's x, in percent
    this.shown = -1;    // the characters its label is cut to (0: none); -1: as the document came
    this.name = null;   // read from the tooltip when first needed
    this.length = 0;    // in code points
}

// The page that embeds the graph may say which part of it shows: {type: "visible-part", left,
// right}, fractions of the graph's width. Labels then start in the shown part of their frame and
// are cut to it. Only the embedding page is heard.
window.addEventListener("message", function (e) {
    var d = e.data;
    if (e.source !== window.parent || window.parent === window || !d || d.type !== "visible-part") return;
    var left = Number(d.left), right = Number(d.right);
    if (!(isFinite(left) && isFinite(right) && right > left && right > 0 && left < 1)) return;
    visibleLeft = left > 0 ? left : 0;
    visibleRight = right < 1 ? right : 1;
    schedule_fit();
}, false);


// The frame viewport's width in pixels as laid out now; 0 while the graph is not laid out (an
// <object> in a closed block), which keeps the last fit until a resize shows it.
function measured_width() {
    var w = document.documentElement.getBoundingClientRect().width - 2 * framesX;
    return w >= 1 ? w : 0;
}

// The glyph width of the labels' font as drawn, when wider than the document's estimate: cut
// for the estimate, long labels of a wider font would run into the next frame.
function measure_char_width() {
    var probe = document.createElementNS(SVGNS, "text");
    var sample = "abcdefghijklmnopqrstuvwxyz_0123456789().";
    probe.setAttribute("visibility", "hidden");
    probe.textContent = sample;
    frameView.appendChild(probe);
    var drawn = probe.getComputedTextLength() / sample.length;
    frameView.removeChild(probe);
    if (!(drawn > 0)) return false;
    charWidth = Math.max(charWidth, drawn);
    return true;
}

function fit_width() {
    if (!frameView) return;
    var w = measured_width();
    if (!w) return;
    if (!charMeasured) charMeasured = measure_char_width();
    if (w === fitted.width && charWidth === fitted.charWidth && visibleLeft === fitted.left &&
        visibleRight === fitted.right) return;
    if (w !== framesWidth) {
        framesWidth = w;
        frameView.setAttribute("width", w);
    }
    if (visibleLeft !== fitted.left || visibleRight !== fitted.right) place_controls();
    fit_labels();
    fitted = {width: w, charWidth: charWidth, left: visibleLeft, right: visibleRight};
}

// The title, Search, Reset Zoom and the status lines go where the graph shows: to the edges and
// the middle of the shown part, or back to the root's when all of it shows.
function place_controls() {
    var whole = !(visibleLeft > 0 || visibleRight < 1);
    var left = visibleLeft * 100, right = visibleRight * 100;
    ["title", "subtitle", "unzoom", "details", "search", "matched"].forEach(function (id) {
        var el = document.getElementById(id);
        if (!el) return;
        // The document's own place: the middle ("50%"), the right edge ("100%" less dx) or pixels
        // from the left.
        if (!el.hasAttribute("data-x")) el.setAttribute("data-x", el.getAttribute("x"));
        var x = el.getAttribute("data-x");
        if (whole) {
            el.setAttribute("x", x);
            if (x !== "100%") el.removeAttribute("dx");
        } else if (x === "50%") {
            el.setAttribute("x", (left + right) / 2 + "%");
        } else if (x === "100%") {
            el.setAttribute("x", right + "%");
        } else {
            el.setAttribute("x", left + "%");
            el.setAttribute("dx", x);
        }
    });
}

// Resizes and messages come in bursts (a dragged window, a page zooming its timeline); fit
// once per frame.
function schedule_fit() {
    if (fitPending) return;
    fitPending = true;
    window.requestAnimationFrame(function () {
        fitPending = false;
        fit_width();
    });
}

// Fits the label of every shown frame to the width it shows. With only a part of the graph
// shown, a label starts at the shown part of its frame and is cut to it; frames wholly outside
// keep their labels, which nobody sees.
function fit_labels() {
    var lo = -Infinity, hi = Infinity;
    if (visibleLeft > 0 || visibleRight < 1) {
        var root = framesWidth + 2 * framesX;
        lo = (visibleLeft * root - framesX) / framesWidth * 100;
        hi = (visibleRight * root - framesX) / framesWidth * 100;
    }
    var pxPerPercent = framesWidth / 100;
    for (var i = 0; i < frames.length; i++) {
        var f = frames[i];
        if (f.hidden) continue;
        var l = f.x, r = f.x + f.w;
        if (r <= lo || l >= hi) continue;
        if (l < lo) l = lo;
        if (r > hi) r = hi;
        set_label(f, label_length(f, (r - l) * pxPerPercent), l);
    }
}

// The characters of the name a label px wide shows: all, or fewer (the last two of them then
// "..") when they do not fit; 0 when fewer than three fit.
function label_length(f, px) {
    var fit = Math.floor((px - 2 * TEXT_INSET) / charWidth);
    if (fit < 3) return 0;
    if (f.name === null) {
        f.name = frame_name(f.g);
        f.length = code_points(f.name);
    }
    return fit < f.length ? fit : f.length;
}

function code_points(s) {
    var n = s.length;
    for (var i = 0; i < s.length; i++) {
        var c = s.charCodeAt(i);
        if (c >= 0xD800 && c <= 0xDBFF) n--;
    }
    return n;
}

function label_text(f, length) {
    if (length >= f.length) return f.name;
    if (f.length === f.name.length) return f.name.substring(0, length - 2) + "..";
    return Array.from(f.name).slice(0, length - 2).join("") + "..";
}

// Gives a frame's label `length` characters at x percent, writing only what changes.
function set_label(f, length, x) {
    if (length === 0) {
        if (f.shown !== 0) {
            if (f.text && f.text.textContent) f.text.textContent = "";
            f.shown = 0;
        }
        return;
    }
    if (length === f.shown && x === f.tx) return;
    var t = f.text;
    if (!t) {
        t = f.text = document.createElementNS(SVGNS, "text");
        t.setAttribute("x", x + "%");
        t.setAttribute("dx", TEXT_INSET);
        t.setAttribute("y", f.y + textDy);
        f.rect.parentNode.appendChild(t);
        f.tx = x;
    } else if (x !== f.tx) {
        t.setAttribute("x", x + "%");
        f.tx = x;
    }
    if (length !== f.shown) {
        var text = label_text(f, length);
        if (t.textContent !== text) t.textContent = text;
        f.shown = length;
    }
}

function frame_of(el) {
    while (el && el.parentNode) {
        if (frameView && el.parentNode === frameView && el.tagName === "g") return el;
        el = el.parentNode;
    }
    return null;
}
function rect_of(g) { return g.getElementsByTagName("rect")[0]; }
function num(el, name) { return parseFloat(el.getAttribute(name)); }
function frame_title(g) {
    var t = g.getElementsByTagName("title")[0];
    return t ? t.textContent : "";
}
function frame_name(g) {
    var title = frame_title(g);
    var cut = title.lastIndexOf(" (");
    return cut < 0 ? title : title.substring(0, cut);
}

// Places a frame at x..x+w percent of the viewport; fit_labels then fits its label.
function place(f, x, w) {
    f.x = x;
    f.w = w;
    f.rect.setAttribute("x", x + "%");
    f.rect.setAttribute("width", w + "%");
}

function show(f, how) {
    f.g.classList.remove("parent");
    f.g.classList.remove("hide");
    if (how) f.g.classList.add(how);
    f.hidden = how === "hide";
}

function zoom(node) {
    var nr = rect_of(node);
    var xmin = num(nr, "data-s"), width = num(nr, "data-v"), ymin = num(nr, "y");
    if (!(width > 0)) return;
    var eps = width * 1e-9;
    zoomedFrame = node;
    unzoombtn.classList.remove("hide");
    for (var i = 0; i < frames.length; i++) {
        var f = frames[i], s = f.s, v = f.v, y = f.y;
        var ancestorLevel = inverted ? y < ymin : y > ymin;
        if (ancestorLevel) {
            if (s <= xmin + eps && s + v >= xmin + width - eps) {
                show(f, "parent");
                place(f, 0, 100);
            } else {
                show(f, "hide");
            }
        } else if (s >= xmin - eps && s + v <= xmin + width + eps) {
            show(f, null);
            place(f, (s - xmin) / width * 100, v / width * 100);
        } else {
            show(f, "hide");
        }
    }
    fit_labels();
    if (searchTerm !== null) search(searchTerm);
}

function unzoom() {
    zoomedFrame = null;
    unzoombtn.classList.add("hide");
    for (var i = 0; i < frames.length; i++) {
        var f = frames[i];
        show(f, null);
        if (total > 0) place(f, f.s / total * 100, f.v / total * 100);
    }
    fit_labels();
    if (searchTerm !== null) search(searchTerm);
}

// Highlights frames whose name matches the regular expression and shows how much of the
// visible width they cover (overlapping matches counted once).
function search(term) {
    var re;
    try {
        re = new RegExp(term);
    } catch (e) {
        matchedtxt.textContent = "Invalid regular expression";
        return false;
    }
    searchTerm = term;
    var lo = 0, hi = total;
    if (zoomedFrame) {
        var zr = rect_of(zoomedFrame);
        lo = num(zr, "data-s");
        hi = lo + num(zr, "data-v");
    }
    var spans = [];
    var els = frameView.children;
    for (var i = 0; i < els.length; i++) {
        var g = els[i], r = rect_of(g);
        if (re.test(frame_name(g))) {
            r.style.fill = "rgb(230,0,230)";
            var s = Math.max(num(r, "data-s"), lo), e = Math.min(num(r, "data-s") + num(r, "data-v"), hi);
            if (e > s) spans.push([s, e]);
        } else {
            r.style.fill = "";
        }
    }
    spans.sort(function (a, b) { return a[0] - b[0]; });
    var covered = 0, end = -Infinity;
    for (var k = 0; k < spans.length; k++) {
        var a = Math.max(spans[k][0], end);
        if (spans[k][1] > a) covered += spans[k][1] - a;
        end = Math.max(end, spans[k][1]);
    }
    var pct = hi > lo ? covered / (hi - lo) * 100 : 0;
    searchbtn.textContent = "Reset Search";
    searchbtn.classList.add("show");
    matchedtxt.textContent = "Matched: " + (pct === 100 ? "100" : pct.toFixed(1)) + "%";
    return true;
}

function reset_search() {
    searchTerm = null;
    var els = frameView.children;
    for (var i = 0; i < els.length; i++) rect_of(els[i]).style.fill = "";
    searchbtn.textContent = "Search";
    searchbtn.classList.remove("show");
    matchedtxt.textContent = " ";
}

function search_prompt() {
    if (searchTerm !== null) {
        reset_search();
        return;
    }
    var term = prompt("Search frames (regular expression allowed, e.g. ^foo)", "");
    if (term) search(term);
}

window.addEventListener("click", function (e) {
    var g = frame_of(e.target);
    if (g) {
        zoom(g);
        return;
    }
    var id = e.target && e.target.id;
    if (id === "unzoom") unzoom();
    else if (id === "search") search_prompt();
}, false);
window.addEventListener("mouseover", function (e) {
    var g = frame_of(e.target);
    if (g && details) details.nodeValue = frame_title(g);
}, false);
window.addEventListener("mouseout", function (e) {
    if (frame_of(e.target) && details) details.nodeValue = " ";
}, false);
window.addEventListener("keydown", function (e) {
    if (e.keyCode === 114 || ((e.ctrlKey || e.metaKey) && e.keyCode === 70)) {
        e.preventDefault();
        search_prompt();
    } else if (e.keyCode === 27 && searchTerm !== null) {
        reset_search();
    }
}, false);
)JS";

}  // namespace kestrovin::svg
