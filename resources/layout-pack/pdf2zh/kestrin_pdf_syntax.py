"""The syntax of a PDF content stream: its tokens and operators, and the
matrices of the graphics state."""

import re

# ---------------------------------------------------------------------------
# Tokens

_WHITESPACE = b" \t\r\n\f\x00"
_DELIMITERS = b"()<>[]{}/%"
_TOKEN = re.compile(
    rb"(?P<ws>[ \t\r\n\f\x00]+)"
    rb"|(?P<comment>%[^\r\n]*)"
    rb"|(?P<number>[+-]?(?:\d+\.?\d*|\.\d+))(?![^ \t\r\n\f\x00()<>\[\]{}/%])"
    rb"|(?P<name>/[^ \t\r\n\f\x00()<>\[\]{}/%]*)"
    rb"|(?P<dictopen><<)|(?P<dictclose>>>)"
    rb"|(?P<hex><[0-9A-Fa-f \t\r\n\f\x00]*>)"
    rb"|(?P<arropen>\[)|(?P<arrclose>\])"
    rb"|(?P<stropen>\()"
    rb"|(?P<brace>[{}])"
    rb"|(?P<word>[^ \t\r\n\f\x00()<>\[\]{}/%]+)")
_ESCAPES = {ord("n"): b"\n", ord("r"): b"\r", ord("t"): b"\t", ord("b"): b"\b", ord("f"): b"\f",
            ord("("): b"(", ord(")"): b")", ord("\\"): b"\\"}


class Name(str):
    """A PDF name operand, without its slash."""


class Operator(str):
    """A content stream operator."""


def _literal_string(data, pos):
    """Reads a literal string whose "(" is at pos; returns (bytes, end)."""
    out = bytearray()
    depth = 1
    i = pos + 1
    n = len(data)
    while i < n:
        c = data[i]
        if c == 0x5C:  # backslash
            i += 1
            if i >= n:
                break
            e = data[i]
            if e in _ESCAPES:
                out += _ESCAPES[e]
                i += 1
            elif 0x30 <= e <= 0x37:
                j = i
                while j < n and j < i + 3 and 0x30 <= data[j] <= 0x37:
                    j += 1
                out.append(int(data[i:j], 8) & 0xFF)
                i = j
            elif e == 0x0D:
                i += 2 if i + 1 < n and data[i + 1] == 0x0A else 1
            elif e == 0x0A:
                i += 1
            else:
                out.append(e)
                i += 1
            continue
        if c == 0x28:
            depth += 1
        elif c == 0x29:
            depth -= 1
            if depth == 0:
                return bytes(out), i + 1
        out.append(c)
        i += 1
    return bytes(out), n


def _inline_image_end(data, pos):
    """The end of an inline image whose data starts after the "ID" at pos."""
    start = pos + 1 if pos < len(data) and data[pos] in _WHITESPACE else pos
    i = start
    while True:
        i = data.find(b"EI", i)
        if i < 0:
            return len(data)
        before = data[i - 1] if i > start else 0x20
        after = data[i + 2] if i + 2 < len(data) else 0x20
        if before in _WHITESPACE and after in _WHITESPACE:
            return i + 2
        i += 2


_FAST_TOKEN = re.compile(
    rb"[ \t\r\n\f\x00]+|%[^\r\n]*|/[^ \t\r\n\f\x00()<>\[\]{}/%]*|<<|>>|<[0-9A-Fa-f \t\r\n\f\x00]*>"
    rb"|\((?:[^()\\]|\\.|\((?:[^()\\]|\\.)*\))*\)|[\[\]{}]|[^ \t\r\n\f\x00()<>\[\]{}/%]+|.", re.S)
_INLINE_IMAGE = re.compile(rb"(?<![^ \t\r\n\f\x00])BI(?![^ \t\r\n\f\x00])")
_NUMBER_START = frozenset(b"+-.0123456789")
_SPACE_START = frozenset(b" \t\r\n\f\x00%")


def operations(data):
    """Yields (operands, operator, start, end) for every operation of a stream.

    Streams without inline images and without deeply nested parentheses in
    their strings are split by one regular expression; the others are read
    token by token."""
    if _INLINE_IMAGE.search(data):
        yield from _operations_slow(data)
        return
    tokens = _FAST_TOKEN.findall(data)
    stack = [[]]
    start = None
    offset = 0
    for token in tokens:
        first = token[0]
        length = len(token)
        if first in _SPACE_START:
            offset += length
            continue
        if start is None:
            start = offset
        offset += length
        if first in _NUMBER_START:
            try:
                stack[-1].append(float(token))
                continue
            except ValueError:
                pass
        if first == 0x2F:  # /
            stack[-1].append(Name(_decode_name(token[1:])))
        elif first == 0x28:  # (
            if length == 1:
                yield from _operations_slow(data)
                return
            # Without a backslash the string is its bytes between the outer
            # parentheses (balanced ones inside belong to it).
            stack[-1].append(token[1:-1] if 0x5C not in token else _literal_string(token, 0)[0])
        elif first == 0x3C:  # <
            if token == b"<<":
                stack.append([])
            else:
                digits = re.sub(rb"[^0-9A-Fa-f]", b"", token[1:-1])
                if len(digits) % 2:
                    digits += b"0"
                stack[-1].append(bytes.fromhex(digits.decode("ascii")))
        elif first == 0x3E:  # >
            if token == b">>" and len(stack) > 1:
                items = stack.pop()
                stack[-1].append(dict(zip(items[0::2], items[1::2])))
        elif first == 0x5B:  # [
            stack.append([])
        elif first == 0x5D:  # ]
            if len(stack) > 1:
                items = stack.pop()
                stack[-1].append(items)
        elif first == 0x7B or first == 0x7D or first == 0x29:
            pass
        elif token == b"true" or token == b"false":
            stack[-1].append(token == b"true")
        elif token == b"null":
            stack[-1].append(None)
        else:
            yield stack[0], Operator(token.decode("latin-1")), start, offset
            stack = [[]]
            start = None


def _operations_slow(data):
    """Yields (operands, operator, start, end) for every operation of a stream.

    start and end are byte offsets covering the operands and the operator, so
    an operation can be replaced in place. Inline images come out as one
    operation "BI" whose operands are empty.
    """
    stack = [[]]
    start = None
    pos = 0
    n = len(data)
    match = _TOKEN.match
    while pos < n:
        m = match(data, pos)
        if m is None:
            # A stray delimiter (")" or ">") is skipped like a broken token.
            pos += 1
            continue
        kind = m.lastgroup
        end = m.end()
        if kind == "ws" or kind == "comment":
            pos = end
            continue
        if start is None:
            start = pos
        if kind == "number":
            text = m.group()
            stack[-1].append(float(text) if b"." in text else int(text))
        elif kind == "name":
            stack[-1].append(Name(_decode_name(m.group()[1:])))
        elif kind == "hex":
            digits = re.sub(rb"[^0-9A-Fa-f]", b"", m.group()[1:-1])
            if len(digits) % 2:
                digits += b"0"
            stack[-1].append(bytes.fromhex(digits.decode("ascii")))
        elif kind == "stropen":
            value, end = _literal_string(data, pos)
            stack[-1].append(value)
        elif kind == "arropen" or kind == "dictopen":
            stack.append([])
        elif kind == "arrclose":
            if len(stack) > 1:
                items = stack.pop()
                stack[-1].append(items)
        elif kind == "dictclose":
            if len(stack) > 1:
                items = stack.pop()
                stack[-1].append(dict(zip(items[0::2], items[1::2])))
        elif kind == "brace":
            pass
        else:
            word = m.group()
            if word in (b"true", b"false"):
                stack[-1].append(word == b"true")
            elif word == b"null":
                stack[-1].append(None)
            else:
                if word == b"BI":
                    id_at = data.find(b"ID", end)
                    while id_at >= 0 and not (
                            data[id_at - 1] in _WHITESPACE
                            and (id_at + 2 >= n or data[id_at + 2] in _WHITESPACE)):
                        id_at = data.find(b"ID", id_at + 2)
                    end = n if id_at < 0 else _inline_image_end(data, id_at + 2)
                stack = [[]] if len(stack) > 1 else stack
                yield stack[0], Operator(word.decode("latin-1")), start, end
                stack = [[]]
                start = None
        pos = end


def _decode_name(raw):
    if b"#" in raw:
        raw = re.sub(rb"#([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), raw)
    return raw.decode("latin-1")


# ---------------------------------------------------------------------------
# Matrices are (a, b, c, d, e, f) tuples as in PDF.

IDENTITY = (1.0, 0.0, 0.0, 1.0, 0.0, 0.0)


def multiply(m, n):
    """m then n (row vectors, as PDF concatenates)."""
    return (m[0] * n[0] + m[1] * n[2], m[0] * n[1] + m[1] * n[3],
            m[2] * n[0] + m[3] * n[2], m[2] * n[1] + m[3] * n[3],
            m[4] * n[0] + m[5] * n[2] + n[4], m[4] * n[1] + m[5] * n[3] + n[5])


def apply(m, x, y):
    return x * m[0] + y * m[2] + m[4], x * m[1] + y * m[3] + m[5]


def invert(m):
    det = m[0] * m[3] - m[1] * m[2]
    if abs(det) < 1e-12:
        return IDENTITY
    a, b, c, d = m[3] / det, -m[1] / det, -m[2] / det, m[0] / det
    return (a, b, c, d, -(m[4] * a + m[5] * c), -(m[4] * b + m[5] * d))


def _numbers(values, count):
    if len(values) < count:
        return None
    out = []
    for value in values[-count:]:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            return None
        out.append(float(value))
    return out
