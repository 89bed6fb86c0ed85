#include "svg/flamegraph.h"

namespace kestrovin::svg {

// Plain script, no libraries: it runs the same whether the SVG is opened alone or embedded
// with <object>. Frame geometry lives on each <rect>: data-s (start) and data-v (width) in
// counts, x/width in percent of the frame viewport. `zoom` is a global function called by
// name, so a later script may replace it.
//
// The root is as wide as whatever shows it; the frame viewport spans it less its padding on
// both sides. Its width in pixels is measured at load and on every resize, and the labels are
// cut for it (the document comes with labels cut for its nominal width).
const std::string_view FLAMEGRAPH_SCRIPT = R"JS("use strict";
var details, searchbtn, unzoombtn, matchedtxt, frameView;
var total = 0, framesX = 10, framesWidth = 1, charWidth = 7, textDy = 10, inverted = false;
var zoomedFrame = null, searchTerm = null, fitPending = false, charMeasured = false;
var SVGNS = "http://www.w3.org/2000/svg";
var TEXT_INSET = 3;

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
    fit_width();
    window.addEventListener("resize", schedule_fit, false);
}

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
    var w = measured_width();
    if (!w) return;
    var changed = false;
    if (!charMeasured) {
        var estimate = charWidth;
        charMeasured = measure_char_width();
        changed = charWidth !== estimate;
    }
    if (w === framesWidth && !changed) return;
    framesWidth = w;
    frameView.setAttribute("width", w);
    var els = frameView.children;
    for (var i = 0; i < els.length; i++) {
        if (!els[i].classList.contains("hide")) fit_label(els[i], num(rect_of(els[i]), "width"));
    }
}

// Resizes come in bursts (a dragged window, a page zooming its timeline); fit once per frame.
function schedule_fit() {
    if (fitPending) return;
    fitPending = true;
    window.requestAnimationFrame(function () {
        fitPending = false;
        fit_width();
    });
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

// The label of a frame w percent of the viewport wide: as many characters of its name as fit
// (cut with ".."), none when fewer than three fit.
function fit_label(g, w) {
    var t = g.getElementsByTagName("text")[0];
    var fit = Math.floor((w / 100 * framesWidth - 2 * TEXT_INSET) / charWidth);
    if (fit < 3) {
        if (t && t.textContent) t.textContent = "";
        return;
    }
    if (!t) {
        var r = rect_of(g);
        t = document.createElementNS(SVGNS, "text");
        t.setAttribute("x", r.getAttribute("x"));
        t.setAttribute("dx", TEXT_INSET);
        t.setAttribute("y", num(r, "y") + textDy);
        r.parentNode.appendChild(t);
    }
    var name = frame_name(g);
    if (name.length > fit) {
        var chars = Array.from(name);
        if (chars.length > fit) name = chars.slice(0, fit - 2).join("") + "..";
    }
    if (t.textContent !== name) t.textContent = name;
}

// Places a frame at x..x+w percent of the viewport and fits its label.
function place(g, x, w) {
    var r = rect_of(g);
    r.setAttribute("x", x + "%");
    r.setAttribute("width", w + "%");
    var t = g.getElementsByTagName("text")[0];
    if (t) t.setAttribute("x", x + "%");
    fit_label(g, w);
}

function zoom(node) {
    var nr = rect_of(node);
    var xmin = num(nr, "data-s"), width = num(nr, "data-v"), ymin = num(nr, "y");
    if (!(width > 0)) return;
    var eps = width * 1e-9;
    zoomedFrame = node;
    unzoombtn.classList.remove("hide");
    var els = frameView.children;
    for (var i = 0; i < els.length; i++) {
        var g = els[i], r = rect_of(g);
        var s = num(r, "data-s"), v = num(r, "data-v"), y = num(r, "y");
        var ancestorLevel = inverted ? y < ymin : y > ymin;
        g.classList.remove("parent");
        g.classList.remove("hide");
        if (ancestorLevel) {
            if (s <= xmin + eps && s + v >= xmin + width - eps) {
                g.classList.add("parent");
                place(g, 0, 100);
            } else {
                g.classList.add("hide");
            }
        } else if (s >= xmin - eps && s + v <= xmin + width + eps) {
            place(g, (s - xmin) / width * 100, v / width * 100);
        } else {
            g.classList.add("hide");
        }
    }
    if (searchTerm !== null) search(searchTerm);
}

function unzoom() {
    zoomedFrame = null;
    unzoombtn.classList.add("hide");
    var els = frameView.children;
    for (var i = 0; i < els.length; i++) {
        var g = els[i], r = rect_of(g);
        g.classList.remove("parent");
        g.classList.remove("hide");
        if (total > 0) place(g, num(r, "data-s") / total * 100, num(r, "data-v") / total * 100);
    }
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
