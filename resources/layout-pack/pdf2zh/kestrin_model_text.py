"""The text a unit sends to the model.

Lines are joined as a reader reads them, inline formula pieces become {vN}
placeholders and runs in another weight, slant, fixed-pitch face or colour are
wrapped in {sN}…{/sN}.
"""

import re

from pdf2zh.kestrin_page import (
    _dominant_span, _is_cjk, _line_size, _main_span, _MONO_FONT, _span_is_math)


_PLACEHOLDER = re.compile(r"\{v\d+\}")
_STYLE_MARK = re.compile(r"\{/?s\d+\}")


# Prefixes that keep their hyphen when a line ends after them: "e-mail",
# "non-trivial", "self-contained"; a hyphen after any other word part at the
# end of a line is taken for one the typesetter added.
_KEPT_HYPHEN_PREFIXES = {"e", "x", "non", "self", "co", "re", "pre", "post", "anti", "multi",
                         "well", "cross", "built", "sub", "semi", "inter", "pseudo", "high", "low",
                         "long", "short", "so", "all", "half", "third", "user", "end"}
_URL_TAIL = re.compile(r"(?:[a-z][a-z0-9+.-]*://|www\.|mailto:)\S*$|\S+@\S*$", re.IGNORECASE)
_URL_CONTINUES = re.compile(r"^[\w./#?=&%~+:@-]+")


def _join_lines(previous, following, previous_mono, following_mono):
    """Joins the text of two lines of one block as a reader would read them:
    a hyphen the typesetter added at a line's end goes, a real one stays, an
    address broken across lines gets no space, CJK needs none."""
    last_word = previous.rsplit(None, 1)[-1] if previous.strip() else ""
    if (previous.endswith("-") and not previous.endswith("--") and len(last_word) > 1
            and last_word[-2].isalpha() and following[:1].isalpha()):
        stem = last_word[:-1].rsplit("-", 1)[-1].strip("\"'“‘(")
        next_word = following.split(None, 1)[0]
        address = ("@" in last_word or "://" in last_word or "@" in next_word
                   or previous_mono or following_mono)
        same_case = (stem[-1:].islower() and following[0].islower()) or (
            stem[-1:].isupper() and following[0].isupper() and len(stem) > 1)
        if address or stem.lower() in _KEPT_HYPHEN_PREFIXES or len(stem) <= 1 or not same_case:
            return previous + following
        return previous[:-1] + following
    if _URL_TAIL.search(last_word) and _URL_CONTINUES.match(following):
        next_word = following.split(None, 1)[0]
        # A URL may break after a dot, but so may a sentence that ends with
        # one: after a dot, only what reads as more of the address joins.
        if not last_word.endswith((",", ";", ")")) and (
                not last_word.endswith(".") or re.match(r"^[a-z0-9-]+(?:\.[a-z0-9-]+)*[/?#]", next_word)):
            return previous + following
    if _is_cjk(previous[-1]) or _is_cjk(following[0]):
        return previous + following
    return previous + " " + following


def _span_style(span):
    font = span.get("font", "").lower()
    flags = span.get("flags", 0)
    return {
        "bold": bool(flags & 16) or "bold" in font or "black" in font or bool(re.search(r"cmbx|cmb\d", font)),
        "italic": bool(flags & 2) or "italic" in font or "oblique" in font
                  or bool(re.search(r"(cmti|cmsl|-it\b|it$)", font)),
        "mono": _is_mono_span(span),
        "color": int(span.get("color", 0)),
    }


def _unit_text(block):
    """The block's text as the model gets it, and what rendering needs to
    put it back: inline formula spans become {vN} placeholders (whose pieces
    keep their size and baseline offset relative to the text), and runs set
    in another weight, slant, fixed-pitch face or colour than the block's own
    are wrapped in {sN}…{/sN}. The spans of each placeholder, its line and
    the line's baseline come back too, so rendering can find its glyphs."""
    dominant = _dominant_span(block) or {"size": 10.0, "font": "", "color": 0, "flags": 0}
    body = _span_style(dominant)
    size = max(float(dominant["size"]), 1.0)
    text = ""
    placeholders = {}
    pieces = {}
    formula_spans = {}
    styles = {}
    in_math = False
    previous_mono = False
    open_style = None  # a run stays open across line ends
    names = {}  # style key -> its marker name: one name per style in a unit
    for line in block.get("lines", []):
        spans = [span for span in line.get("spans", []) if span.get("text", "")]
        plain = [span for span in spans if span.get("text", "").strip() and not _span_is_math(span)]
        baseline = _main_span(line, plain).get("origin", (0.0, 0.0))[1] if plain else None
        line_size = _line_size(line)
        line_text = []
        for span in spans:
            value = span.get("text", "")
            # A short run set smaller right after a formula piece is its
            # exponent or index in a text face ("Ψ²", "π+2"): part of it.
            script = (in_math and line_text and value.strip() and not _span_is_math(span)
                      and len(value.strip()) <= 6 and " " not in value.strip()
                      and float(span.get("size", 0.0)) <= 0.85 * line_size)
            if (_span_is_math(span) or script) and value.strip():
                if open_style is not None:
                    line_text.append("{/%s}" % open_style)
                    open_style = None
                origin = span.get("origin", (0.0, baseline or 0.0))[1]
                piece = (value, float(span.get("size", size)) / size,
                         ((baseline - origin) / size) if baseline is not None else 0.0)
                if in_math and line_text:
                    name = "{v%d}" % (len(placeholders) - 1)
                    placeholders[name] += value
                    pieces[name].append(piece)
                    formula_spans[name]["spans"].append(span)
                    continue
                name = "{v%d}" % len(placeholders)
                placeholders[name] = value
                pieces[name] = [piece]
                formula_spans[name] = {"line": line, "spans": [span],
                                       "baseline": origin if baseline is None else baseline}
                line_text.append(name)
                in_math = True
                continue
            in_math = in_math and not value.strip()
            style = _span_style(span) if value.strip() else None
            if style is not None and style != body:
                key = (style["bold"], style["italic"], style["mono"], style["color"])
                name = names.get(key)
                if name is None:
                    name = "s%d" % len(names)
                    names[key] = name
                    styles[name] = style
                if open_style != name:
                    if open_style is not None:
                        line_text.append("{/%s}" % open_style)
                    open_style = name
                    stripped = value.lstrip()
                    line_text.append(value[:len(value) - len(stripped)] + "{%s}" % name + stripped)
                    continue
            elif style is not None and open_style is not None:
                line_text.append("{/%s}" % open_style)
                open_style = None
            line_text.append(value)
        joined = "".join(line_text).strip()
        if not _STYLE_MARK.sub("", joined).strip():
            continue
        shown = [span for span in spans if span.get("text", "").strip()]
        first_mono = bool(shown) and _is_mono_span(shown[0])
        text = _join_lines(text, joined, previous_mono, first_mono) if text else joined
        previous_mono = bool(shown) and _is_mono_span(shown[-1])
        in_math = False
    if open_style is not None:
        text += "{/%s}" % open_style
    # A run closed and opened again with the same style is one run.
    text = re.sub(r"\{/(s\d+)\}(\s*)\{\1\}", lambda m: m.group(2), text)
    used = set(re.findall(r"\{(s\d+)\}", text))
    styles = {name: style for name, style in styles.items() if name in used}
    return text, placeholders, pieces, styles, formula_spans


def _is_mono_span(span):
    return bool(span.get("flags", 0) & 8 or _MONO_FONT.search(span.get("font", "")))
