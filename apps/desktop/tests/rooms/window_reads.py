#!/usr/bin/env python3
"""Fails when a root property the program writes reaches nothing a person
sees, or a component input reaches nothing, beyond a reviewed list.

window_inputs.py sees that a name is written; this check follows the value.
The markup under apps/desktop/ui (testing/ left out) is read into its
components; imports resolve their names to files. Each of the window roots is
then unfolded: every component instance gets its own copy of the
component's properties, so what one instance binds never borrows another
instance's reads. A value flows

  into a property from its binding or default, from both sides of <=>, from
  an assignment in a handler or function, into a component input from the
  instance's binding, into a function's or callback's parameters from the
  arguments of a call and out through its returns (a callback's handler may
  sit on the instance in the host), and from a `changed x` into whatever
  that handler does.

It is seen when it reaches a built-in element's property (Text, Rectangle,
Window, Timer, the std widgets ...), the condition of an `if` (element or
statement), the model of a `for`, an animation or a state. A root value
that reaches none of these but is read back by the program (get_x, the
backend's GetProperty, the argument of a root callback the program handles,
a `changed` reported to it) is kept apart as read back by the program only;
it does not fail. A root value the program writes that reaches neither
fails, and so does a component input whose value (bound by an instance or
its default) reaches neither.

Each failing name needs a line of the list, "Window.name  # reason" or
"Component.name  # reason" ("path.slint:Component.name" where two files
define the component); a line whose name is seen now or not declared is
stale and must go.

  window_reads.py REPO_ROOT LIST    check the checker on samples, then the tree
  window_reads.py --self-test       only the former
"""
import collections
import os
import re

import check_harness
import window_inputs

UI_DIR = "apps/desktop/ui"
SKIPPED_DIRS = ("testing", "runtime", "generated")
SINK = "seen"
PROGRAM = "program"
REASON_KINDS = ("no use:", "read by tests:")


# ---- tokens ----

class Tok:
    __slots__ = ("kind", "text", "line", "parts")

    def __init__(self, kind, text, line, parts=()):
        self.kind, self.text, self.line, self.parts = kind, text, line, parts

    def __repr__(self):
        return f"{self.text}@{self.line}"


TOKEN = re.compile(r"""
    (?P<ws>\s+) | (?P<lc>//[^\n]*) | (?P<bc>/\*.*?\*/)
  | (?P<num>\d+(?:\.\d+)?[A-Za-z%]*)
  | (?P<color>\#[0-9A-Fa-f]+)
  | (?P<at>@[A-Za-z_][\w-]*)
  | (?P<id>[A-Za-z_][\w-]*)
  | (?P<op><=>|=>|:=|==|!=|<=|>=|&&|\|\||\+=|-=|\*=|/=|->|[-+*/%!<>=?:;,.(){}\[\]&|$])
""", re.S | re.X)


def tokenize(text, path, line=1):
    toks, i, n = [], 0, len(text)
    while i < n:
        if text[i] == '"':
            end, parts = string_literal(text, i, path, line)
            toks.append(Tok("str", text[i:end], line, parts))
            line += text.count("\n", i, end)
            i = end
            continue
        m = TOKEN.match(text, i)
        if not m:
            raise SystemExit(f"{path}:{line}: cannot read {text[i:i + 20]!r}")
        kind = m.lastgroup
        if kind in ("id", "num", "color", "at", "op"):
            word = m.group(kind)
            toks.append(Tok(kind, word.replace("-", "_") if kind in ("id", "at") else word, line))
        line += m.group(0).count("\n")
        i = m.end()
    return toks


def string_literal(text, i, path, line):
    """(index after the literal at i, token lists of its \\{...} parts)."""
    parts, j = [], i + 1
    while j < len(text):
        if text.startswith("\\{", j):
            start, depth, k = j + 2, 1, j + 2
            while k < len(text) and depth:
                if text[k] == '"':
                    k = window_inputs.skip_slint_string(text, k)
                    continue
                depth += {"{": 1, "}": -1}.get(text[k], 0)
                k += 1
            parts.append(tokenize(text[start:k - 1], path, line + text.count("\n", i, start)))
            j = k
            continue
        if text[j] == "\\":
            j += 2
            continue
        if text[j] == '"':
            return j + 1, parts
        j += 1
    raise SystemExit(f"{path}:{line}: unterminated string")


OPEN = {"(": ")", "[": "]", "{": "}"}


def close_of(toks, i):
    """Index of the token closing the bracket at i."""
    depth = 0
    for j in range(i, len(toks)):
        t = toks[j].text if toks[j].kind == "op" else ""
        if t in OPEN:
            depth += 1
        elif t in (")", "]", "}"):
            depth -= 1
            if depth == 0:
                return j
    raise SystemExit(f"line {toks[i].line}: {toks[i].text} never closed")


def find_top(toks, start, texts, stop=None):
    """Index of the first token of `texts` outside brackets from start (stop or len)."""
    depth, end = 0, len(toks) if stop is None else stop
    for j in range(start, end):
        t = toks[j]
        if t.kind != "op":
            continue
        if depth == 0 and t.text in texts:
            return j
        if t.text in OPEN:
            depth += 1
        elif t.text in (")", "]", "}"):
            depth -= 1
    return None


def split_top(toks, sep=","):
    parts, start = [], 0
    while True:
        j = find_top(toks, start, (sep,))
        if j is None:
            if toks[start:]:
                parts.append(toks[start:])
            return parts
        parts.append(toks[start:j])
        start = j + 1


# ---- markup model ----

class Element:
    def __init__(self, comp, type_name, key, parent):
        self.comp, self.type_name, self.key, self.parent = comp, type_name, key, parent
        self.uid = "root" if key == "root" else f"{comp.name}.{key}"
        self.decls = {}        # name -> (direction, value tokens, is block, two-way tokens)
        self.callbacks = {}    # name -> alias tokens or None
        self.functions = {}    # name -> (parameters, body tokens, public)
        self.bindings = []     # (name, ":" or "<=>", tokens, is block)
        self.handlers = []     # (name, parameters, body tokens)
        self.changed = []      # (name, body tokens)
        self.sinks = []        # token lists read by animations and states
        self.children = []
        self.condition = None  # tokens of `if`
        self.repeat = None     # (variable, index variable, model tokens)


class Component:
    def __init__(self, name, path, base, is_global):
        self.name, self.path, self.base, self.is_global = name, path, base, is_global
        self.ids = {}
        self.counter = 0
        self.root = Element(self, base, "root", None)
        self.label = name


class MarkupFile:
    def __init__(self, path):
        self.path = path
        self.components = {}
        self.imports = {}  # local name -> (resolved path, name there)


ITEM_PREFIXES = ("in", "out", "in_out", "private")


class Parser:
    def __init__(self, path, toks):
        self.path, self.toks = path, toks

    def fail(self, i, what):
        line = self.toks[min(i, len(self.toks) - 1)].line if self.toks else 0
        raise SystemExit(f"{self.path}:{line}: {what}")

    def text(self, i):
        return self.toks[i].text if i < len(self.toks) else ""

    def file(self, markup):
        toks, i = self.toks, 0
        while i < len(toks):
            word = toks[i].text
            if word in ("import", "export") and self.text(i + 1) == "{":
                # import { A, B as C } from "file"; export { A } (from "file")
                close = close_of(toks, i + 1)
                if self.text(close + 1) == "from":
                    self.names(markup, i + 1, toks[close + 2].text.strip('"'))
                    close += 2
                i = close + 1
            elif word == "import":
                i += 2  # a font file
            elif word == "export":
                i += 1
            elif word in ("struct", "enum"):
                i = close_of(toks, i + 2) + 1
            elif word in ("global", "component"):
                name = toks[i + 1].text
                base, j = None, i + 2
                if self.text(j) == "inherits":
                    base, j = toks[j + 1].text, j + 2
                if self.text(j) != "{":
                    self.fail(j, f"expected {{ after {word} {name}")
                comp = Component(name, markup.path, base, word == "global")
                markup.components[name] = comp
                end = close_of(toks, j)
                self.body(comp, comp.root, j + 1, end)
                i = end + 1
            elif word == ";":
                i += 1
            else:
                self.fail(i, f"unexpected {word!r} at file level")

    def names(self, markup, open_index, source):
        toks = self.toks
        close = close_of(toks, open_index)
        target = os.path.normpath(os.path.join(os.path.dirname(markup.path), source))
        for entry in split_top(toks[open_index + 1:close]):
            words = [t.text for t in entry]
            if len(words) == 3 and words[1] == "as":
                markup.imports[words[2]] = (target, words[0])
            elif len(words) == 1:
                markup.imports[words[0]] = (target, words[0])

    def value(self, i, end):
        """(tokens, is block, next index) of the value starting at i."""
        if self.text(i) == "{":
            close = close_of(self.toks, i)
            nxt = close + 1
            if self.text(nxt) == ";":
                nxt += 1
            return self.toks[i + 1:close], True, nxt
        stop = find_top(self.toks, i, (";",), end)
        stop = end if stop is None else stop
        return self.toks[i:stop], False, stop + 1

    def element(self, comp, parent, i, end):
        """The child element starting at i ([id :=] Type { ... }); (element, next)."""
        toks = self.toks
        key = None
        if self.text(i + 1) == ":=":
            key, i = toks[i].text, i + 2
        if toks[i].kind != "id" or self.text(i + 1) != "{":
            self.fail(i, "expected an element")
        comp.counter += 1
        element = Element(comp, toks[i].text, key or f"#{comp.counter}", parent)
        if key:
            comp.ids[key] = element
        close = close_of(toks, i + 1)
        self.body(comp, element, i + 2, close)
        parent.children.append(element)
        return element, close + 1

    def element_start(self, i):
        """Whether an element starts at i."""
        return (self.toks[i].kind == "id" and self.text(i + 1) == "{") or (
            self.toks[i].kind == "id" and self.text(i + 1) == ":=")

    def body(self, comp, element, i, end):
        toks = self.toks
        while i < end:
            t = toks[i]
            word = t.text
            if word == ";":
                i += 1
                continue
            if t.kind == "at":
                i += 1
                continue
            if t.kind != "id":
                self.fail(i, f"unexpected {word!r} in {comp.name}")
            direction = None
            if word in ITEM_PREFIXES and self.text(i + 1) == "property":
                direction, i = word, i + 1
                word = "property"
            if word == "property" and (self.text(i + 1) == "<" or self.toks[i + 1].kind == "id") and self.text(i + 1) not in (":", "<=>"):
                j = i + 1
                if self.text(j) == "<":
                    depth = 0
                    while True:
                        depth += {"<": 1, ">": -1}.get(self.text(j), 0)
                        if depth == 0:
                            break
                        j += 1
                    j += 1
                name = toks[j].text
                value, block, two_way = (), False, ()
                if self.text(j + 1) == ":":
                    value, block, i = self.value(j + 2, end)
                elif self.text(j + 1) == "<=>":
                    two_way, _, i = self.value(j + 2, end)
                else:
                    i = j + 2
                element.decls[name] = (direction or "private", value, block, two_way)
                continue
            if word == "pure" and self.text(i + 1) in ("callback", "function"):
                i += 1
                word = self.text(i)
            if word == "callback":
                name = toks[i + 1].text
                stop = find_top(toks, i, (";",), end)
                alias = None
                arrow = find_top(toks, i, ("<=>",), stop)
                if arrow is not None:
                    alias = toks[arrow + 1:stop]
                element.callbacks[name] = alias
                i = stop + 1
                continue
            if word in ("public", "protected", "pure", "function"):
                j, public = i, False
                while self.text(j) in ("public", "protected", "pure"):
                    public = public or self.text(j) == "public"
                    j += 1
                if self.text(j) != "function":
                    self.fail(j, "expected function")
                name = toks[j + 1].text
                close = close_of(toks, j + 2)
                params = [p[0].text for p in split_top(toks[j + 3:close])]
                brace = find_top(toks, close + 1, ("{",), end)
                body_end = close_of(toks, brace)
                element.functions[name] = (params, toks[brace + 1:body_end], public)
                i = body_end + 1
                continue
            if word == "changed" and toks[i + 1].kind == "id" and self.text(i + 2) == "=>":
                close = close_of(toks, i + 3)
                element.changed.append((toks[i + 1].text, toks[i + 4:close]))
                i = close + 1
                continue
            if word in ("states", "transitions") and self.text(i + 1) == "[":
                close = close_of(toks, i + 1)
                element.sinks.append(toks[i + 2:close])
                i = close + 1
                continue
            if word == "animate":
                brace = find_top(toks, i, ("{",), end)
                close = close_of(toks, brace)
                element.sinks.append(toks[brace + 1:close])
                i = close + 1
                continue
            if word == "if" and self.text(i + 1) not in (":", "<=>"):
                j = self.condition_end(i + 1, end)
                condition = toks[i + 1:j]
                child, i = self.element(comp, element, j + 1, end)
                child.condition = condition
                continue
            if word == "for" and self.text(i + 1) not in (":", "<=>"):
                var, j, index = toks[i + 1].text, i + 2, None
                if self.text(j) == "[":
                    index, j = toks[j + 1].text, j + 3
                if self.text(j) != "in":
                    self.fail(j, "expected in")
                stop = self.condition_end(j + 1, end)
                child, i = self.element(comp, element, stop + 1, end)
                child.repeat = (var, index, toks[j + 1:stop])
                continue
            if self.element_start(i):
                _, i = self.element(comp, element, i, end)
                continue
            # name (. name)* then : or <=> or (params) => or =>
            j, name = i + 1, word
            while self.text(j) == "." and toks[j + 1].kind == "id":
                name += "." + toks[j + 1].text
                j += 2
            nxt = self.text(j)
            if nxt == "(" or nxt == "=>":
                params = []
                if nxt == "(":
                    close = close_of(toks, j)
                    params = [p[0].text for p in split_top(toks[j + 1:close])]
                    j = close + 1
                if self.text(j) != "=>" or self.text(j + 1) != "{":
                    self.fail(j, f"expected => {{ after {name}")
                close = close_of(toks, j + 1)
                element.handlers.append((name, params, toks[j + 2:close]))
                i = close + 1
                continue
            if nxt in (":", "<=>"):
                value, block, i = self.value(j + 1, end)
                element.bindings.append((name, nxt, value, block))
                continue
            self.fail(i, f"cannot read {word!r} in {comp.name}")

    def condition_end(self, i, end):
        """The ':' ending an element's condition or model: the first one at
        depth 0 that an element follows."""
        j = i
        while True:
            j = find_top(self.toks, j, (":",), end)
            if j is None:
                self.fail(i, "expected : and an element")
            if self.element_start(j + 1):
                return j
            j += 1


def read_markup(root):
    """{path: MarkupFile} for the program's markup."""
    files = {}
    base = os.path.join(root, UI_DIR)
    for folder, dirs, names in os.walk(base):
        rel_folder = os.path.relpath(folder, root).replace(os.sep, "/")
        if rel_folder == UI_DIR:
            dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS]
        for name in sorted(names):
            if not name.endswith(".slint"):
                continue
            path = f"{rel_folder}/{name}"
            with open(os.path.join(root, path)) as f:
                text = f.read()
            markup = MarkupFile(path)
            Parser(path, tokenize(text, path)).file(markup)
            files[path] = markup
    duplicates = collections.Counter(c.name for m in files.values() for c in m.components.values())
    for markup in files.values():
        for comp in markup.components.values():
            if duplicates[comp.name] > 1:
                comp.label = f"{markup.path[len(UI_DIR) + 1:]}:{comp.name}"
    return files


# ---- the flow ----

class Builtin:
    """A property or function of a built-in element (or a name of none)."""


BUILTIN = Builtin()


class Callable:
    def __init__(self, base, program, function=None):
        self.base, self.program = base, program  # program: a root callback the program handles
        self.function = function  # (prefix, element, name) of a function

    def arg(self, i):
        return self.base + ("arg", i)

    @property
    def ret(self):
        return self.base + ("ret",)

    @property
    def trig(self):
        return self.base + ("trig",)


class Ref:
    """An element named in an expression (root, self, parent, an id)."""

    def __init__(self, element):
        self.element = element


class Ctx:
    def __init__(self, prefix, comp, element, names, control=frozenset()):
        self.prefix, self.comp, self.element, self.names, self.control = prefix, comp, element, names, control

    def at(self, element, names=None, control=None):
        return Ctx(self.prefix, self.comp, element, self.names if names is None else names,
                   self.control if control is None else control)


class Flow:
    def __init__(self, files):
        self.files = files
        self.edges = collections.defaultdict(set)
        self.inputs = {}  # node -> (component, name) for the component inputs of each copy
        self.bound = set()  # (component, name) some instance binds
        self.copies = 0
        self.lets = 0
        self.depth = 0
        self.window = None
        self.globals_built = set()

    # -- names --

    def lookup(self, path, name, depth=0):
        markup = self.files.get(path)
        if markup is None or depth > 16:
            return None
        if name in markup.components:
            return markup.components[name]
        if name in markup.imports:
            target, original = markup.imports[name]
            return self.lookup(target, original, depth + 1)
        return None

    def type_of(self, element):
        if element.type_name is None:
            return None
        comp = self.lookup(element.comp.path, element.type_name)
        return comp if comp is not None and not comp.is_global else None

    def node(self, prefix, element, name):
        return (prefix, element.uid, name)

    def member(self, prefix, element, name, from_outside=False):
        """What `name` of `element` (in the copy at prefix) is."""
        if name in element.decls:
            return self.node(prefix, element, name)
        if name in element.callbacks or name in element.functions:
            return self.callable(prefix, element, name)
        comp = self.type_of(element)
        inner = prefix if element.key == "root" else prefix + (element.uid,)
        while comp is not None:
            if name in comp.root.decls:
                if from_outside:
                    self.bound.add((comp.label, name))
                return (inner, "root", name)
            if name in comp.root.callbacks or name in comp.root.functions:
                return self.callable(inner, comp.root, name)
            comp = self.type_of(comp.root)
        return BUILTIN

    def callable(self, prefix, element, name):
        base = self.node(prefix, element, name)
        top = self.window is not None and prefix == self.window[0] and element is self.window[1].root
        is_callback = name in element.callbacks
        function = None if is_callback else (prefix, element, name)
        return Callable(base, top and is_callback, function)

    def resolve(self, ctx, chain):
        """(what the chain names, how many of its words that used)."""
        head = chain[0]
        if head in ctx.names:
            node = ctx.names[head]
            return (node if node is not None else BUILTIN), 1
        element = None
        if head == "root":
            element = ctx.comp.root
        elif head == "self":
            element = ctx.element
        elif head == "parent":
            element = ctx.element.parent or ctx.comp.root
        elif head in ctx.comp.ids:
            element = ctx.comp.ids[head]
        else:
            found = self.lookup(ctx.comp.path, head)
            if found is not None and found.is_global:
                self.build_global(found)
                if len(chain) < 2:
                    return BUILTIN, 1
                return self.member(("global", found.name), found.root, chain[1]), 2
            element = ctx.element
            while element is not None:
                what = self.member(ctx.prefix, element, head)
                if what is not BUILTIN:
                    return what, 1
                element = element.parent
            return BUILTIN, 1
        if len(chain) == 1:
            return Ref(element), 1
        outside = head != "root" and element.key != "root" and element is not ctx.element
        return self.member(ctx.prefix, element, chain[1], from_outside=outside), 2

    # -- edges --

    def flow(self, sources, target):
        if target is BUILTIN:
            target = SINK
        if not isinstance(target, tuple) and target not in (SINK, PROGRAM):
            return
        for source in sources:
            if source != target:
                self.edges[source].add(target)

    def reads(self, ctx, toks):
        """The nodes an expression reads; calls in it carry their arguments."""
        out, i, n = set(), 0, len(toks)
        while i < n:
            t = toks[i]
            if t.kind == "str":
                for part in t.parts:
                    out |= self.reads(ctx, part)
                i += 1
                continue
            if t.kind != "id" or t.text in ("true", "false"):
                i += 1
                continue
            prev = toks[i - 1].text if i else None
            nxt = toks[i + 1].text if i + 1 < n else None
            if prev == "." or (nxt == ":" and prev in (None, "{", ",")):
                i += 1
                continue
            chain, j = [t.text], i + 1
            while j + 1 < n and toks[j].text == "." and toks[j + 1].kind == "id":
                chain.append(toks[j + 1].text)
                j += 2
            what, used = self.resolve(ctx, chain)
            if j < n and toks[j].text == "(":
                close = close_of(toks, j)
                args = split_top(toks[j + 1:close])
                if isinstance(what, Callable) and used == len(chain):
                    out.add(self.call(ctx, what, args))
                else:
                    if isinstance(what, tuple):
                        out.add(what)
                    elif ctx.control and (isinstance(what, Ref) or (used == len(chain) and len(chain) > 1)):
                        # A built-in function of an element run by a change.
                        self.flow(ctx.control, SINK)
                    for arg in args:
                        out |= self.reads(ctx, arg)
                i = close + 1
                continue
            if isinstance(what, tuple):
                out.add(what)
            i = j
        return out

    def call(self, ctx, target, args):
        """The node the call's value is read from."""
        if target.function is not None and self.depth < 24:
            # A function is followed once for each call, so that what one
            # caller passes returns to that caller alone.
            prefix, element, name = target.function
            params, body, _ = element.functions[name]
            self.lets += 1
            site = ("call", self.lets)
            names = {}
            for index, param in enumerate(params):
                names[param] = site + (index,)
                if index < len(args):
                    self.flow(self.reads(ctx, args[index]), site + (index,))
            self.depth += 1
            self.block(Ctx(prefix, element.comp, element, names, ctx.control), body, site + ("ret",))
            self.depth -= 1
            return site + ("ret",)
        for index, arg in enumerate(args):
            sources = self.reads(ctx, arg)
            self.flow(sources, target.arg(index))
            if target.program:
                self.flow(sources, PROGRAM)
        self.flow(ctx.control, target.trig)
        if target.program:
            self.flow(ctx.control, PROGRAM)
        return target.ret

    def block(self, ctx, toks, ret):
        """Statements of a handler, function or block binding; `ret` takes
        what it returns (its last expression included)."""
        names = dict(ctx.names)
        ctx = ctx.at(ctx.element, names=names)
        i, n = 0, len(toks)
        while i < n:
            t = toks[i]
            if t.text == ";":
                i += 1
                continue
            if t.kind == "id" and t.text == "if":
                brace = find_top(toks, i + 1, ("{",))
                self.flow(self.reads(ctx, toks[i + 1:brace]), SINK)
                close = close_of(toks, brace)
                self.block(ctx, toks[brace + 1:close], ret)
                i = close + 1
                if i < n and toks[i].text == "else":
                    if i + 1 < n and toks[i + 1].text == "if":
                        i += 1
                        continue
                    close = close_of(toks, i + 1)
                    self.block(ctx, toks[i + 2:close], ret)
                    i = close + 1
                continue
            stop = find_top(toks, i, (";",))
            stop = n if stop is None else stop
            statement = toks[i:stop]
            if t.kind == "id" and t.text == "return":
                if ret is not None:
                    self.flow(self.reads(ctx, statement[1:]), ret)
                else:
                    self.reads(ctx, statement[1:])
            elif t.kind == "id" and t.text == "let":
                equals = find_top(statement, 0, ("=",))
                self.lets += 1
                node = (ctx.prefix, ctx.comp.name, "let", self.lets, statement[1].text)
                self.flow(self.reads(ctx, statement[equals + 1:]), node)
                names[statement[1].text] = node
            else:
                op = find_top(statement, 0, ("=", "+=", "-=", "*=", "/="))
                if op is not None:
                    sources = self.reads(ctx, statement[op + 1:]) | set(ctx.control)
                    self.flow(sources, self.place(ctx, statement[:op]))
                else:
                    sources = self.reads(ctx, statement)
                    if stop == n and ret is not None:
                        self.flow(sources, ret)
            i = stop + 1

    def place(self, ctx, toks):
        """What the left side of an assignment names."""
        chain = [toks[0].text]
        j = 1
        while j + 1 < len(toks) and toks[j].text == "." and toks[j + 1].kind == "id":
            chain.append(toks[j + 1].text)
            j += 2
        what, _ = self.resolve(ctx, chain)
        return what if isinstance(what, tuple) else BUILTIN

    def chain_of(self, ctx, toks):
        words = [t.text for t in toks if t.text != "."]
        return self.resolve(ctx, words)[0]

    # -- copies --

    def build_window(self, comp):
        prefix = (comp.name,)
        self.window = (prefix, comp)
        self.build(comp, prefix, comp)
        for name, (_, _, public) in comp.root.functions.items():
            if public:
                self.flow({self.callable(prefix, comp.root, name).ret}, PROGRAM)
        for name in comp.root.callbacks:
            self.flow({self.callable(prefix, comp.root, name).ret}, PROGRAM)
        self.window = None
        return prefix

    def build_global(self, comp):
        if comp.name in self.globals_built:
            return
        self.globals_built.add(comp.name)
        saved, self.window = self.window, None
        self.elements(Ctx(("global", comp.name), comp, comp.root, {}), comp.root)
        self.window = saved

    def build(self, comp, prefix, outer):
        """One copy of comp at prefix (its root element's own items
        included); `outer` is the component whose root it is."""
        self.copies += 1
        base = self.type_of(comp.root)
        if base is not None:
            self.build(base, prefix, outer)
        for name, (direction, _, _, _) in comp.root.decls.items():
            if direction in ("in", "in_out") and comp is not self.window_comp():
                self.inputs[(prefix, "root", name)] = (comp.label, name)
        self.elements(Ctx(prefix, comp, comp.root, {}), comp.root)

    def window_comp(self):
        return self.window[1] if self.window else None

    def elements(self, ctx, element):
        """The items of element and its children, in ctx (its component's copy)."""
        ctx = ctx.at(element)
        prefix = ctx.prefix
        if element.key != "root":
            comp = self.type_of(element)
            if comp is not None:
                self.build(comp, prefix + (element.uid,), comp)
        for name, (_, value, block, two_way) in element.decls.items():
            target = self.node(prefix, element, name)
            self.bind(ctx, target, value, block, two_way)
        for name, alias in element.callbacks.items():
            if alias:
                other = self.chain_of(ctx, alias)
                mine = self.callable(prefix, element, name)
                if isinstance(other, Callable):
                    for a, b in ((mine, other), (other, mine)):
                        for index in range(8):
                            self.flow({a.arg(index)}, b.arg(index))
                        self.flow({a.ret}, b.ret)
                        self.flow({a.trig}, b.trig)
        for name, (params, body, _) in element.functions.items():
            target = self.callable(prefix, element, name)
            names = dict(ctx.names)
            names.update({p: target.arg(i) for i, p in enumerate(params)})
            self.block(ctx.at(element, names=names, control=frozenset({target.trig})), body, target.ret)
        for name, op, value, block in element.bindings:
            if "." in name:
                self.flow(self.reads(ctx, value), SINK)
                continue
            target = self.member(prefix, element, name, from_outside=element.key != "root" or element.comp is not ctx.comp)
            if element.key == "root" and name not in element.decls:
                # The component's own binding of an input of its base.
                self.member(prefix, element, name, from_outside=True)
            if op == "<=>":
                self.bind(ctx, target, (), False, value)
            else:
                self.bind(ctx, target, value, block, ())
        for name, params, body in element.handlers:
            target = self.member(prefix, element, name)
            names = dict(ctx.names)
            if isinstance(target, Callable):
                names.update({p: target.arg(i) for i, p in enumerate(params)})
                self.block(ctx.at(element, names=names, control=ctx.control | {target.trig}), body, target.ret)
            else:
                names.update({p: None for p in params})
                self.block(ctx.at(element, names=names), body, None)
        for name, body in element.changed:
            target = self.member(prefix, element, name)
            control = {target} if isinstance(target, tuple) else set()
            self.block(ctx.at(element, control=ctx.control | control), body, None)
        for toks in element.sinks:
            self.flow(self.reads(ctx, toks), SINK)
        for child in element.children:
            names = ctx.names
            if child.condition is not None:
                self.flow(self.reads(ctx, child.condition), SINK)
            if child.repeat is not None:
                var, index, model = child.repeat
                sources = self.reads(ctx, model)
                self.flow(sources, SINK)
                self.lets += 1
                node = (prefix, ctx.comp.name, "for", self.lets, var)
                self.flow(sources, node)
                names = dict(names)
                names[var] = node
                if index:
                    names[index] = None
            self.elements(ctx.at(child, names=names), child)

    def bind(self, ctx, target, value, block, two_way):
        if target is BUILTIN:
            target = SINK
        if isinstance(target, Callable):
            return
        if two_way:
            other = self.chain_of(ctx, two_way)
            other = SINK if other is BUILTIN else other
            if isinstance(other, tuple):
                self.flow({other}, target)
            if isinstance(target, tuple):
                self.flow({target}, other)
        if block:
            self.block(ctx, value, target)
        elif value:
            self.flow(self.reads(ctx, value), target)

    def reaching(self, goal):
        """Every node from which goal is reached."""
        back = collections.defaultdict(set)
        for source, targets in self.edges.items():
            for target in targets:
                back[target].add(source)
        seen, todo = {goal}, [goal]
        while todo:
            for nxt in back.get(todo.pop(), ()):
                if nxt not in seen:
                    seen.add(nxt)
                    todo.append(nxt)
        return seen

    def reach(self, start):
        seen, todo = {start}, [start]
        while todo:
            for nxt in self.edges.get(todo.pop(), ()):
                if nxt not in seen:
                    seen.add(nxt)
                    todo.append(nxt)
        return seen


# ---- the program ----

GETTER = re.compile(r"(?:\.|->)\s*get_(\w+)\s*\(")
GET_PROPERTY = re.compile(r"\bGetProperty\s*\(\s*@(\d+)@\s*,\s*")


def program_names(root):
    """{header: (written names, read names)}, and the names written and read
    through the backend by any file."""
    files = window_inputs.program_files(root)
    per_header, backend_written = window_inputs.program_writes(files)
    visible = window_inputs.visible_headers(files)
    read, backend_read = collections.defaultdict(set), set()
    for rel, text in files.items():
        code, literals = window_inputs.strip_cxx(text)
        backend_read |= window_inputs.backend_writes(code, literals, GET_PROPERTY)
        getters = set(GETTER.findall(code))
        for header in visible[rel]:
            read[header] |= getters
    return per_header, backend_written, read, backend_read


# ---- the check ----

def analyse(root):
    """({window: {name: "seen"|"program"|"dead"}}, {component input: (kind, bound)},
    {window: {name: where a dead value stops}})."""
    files = read_markup(root)
    per_header, backend_written, read, backend_read = program_names(root)
    flow = Flow(files)
    windows = []
    for markup_path, header in window_inputs.ROOTS:
        with open(os.path.join(root, markup_path)) as f:
            window, inputs, _, _ = window_inputs.root_interface(f.read())
        comp = files[markup_path].components[window]
        prefix = flow.build_window(comp)
        written = {name for name in inputs
                   if window_inputs.is_written(name, window, per_header.get(header), backend_written)}
        for name in comp.root.decls:
            if window_inputs.norm(name) in read[header] | backend_read:
                flow.flow({(prefix, "root", name)}, PROGRAM)
        windows.append((window, prefix, written))
    roots, stops = {}, {}
    seen, program = flow.reaching(SINK), flow.reaching(PROGRAM)
    for window, prefix, written in windows:
        verdicts = roots.setdefault(window, {})
        for name in written:
            node = (prefix, "root", name)
            verdicts[name] = SINK if node in seen else PROGRAM if node in program else "dead"
            if verdicts[name] == "dead":
                reached = flow.reach(node)
                stops.setdefault(window, {})[name] = sorted(
                    {f"{c}.{n}" for node, (c, n) in flow.inputs.items() if node in reached})
    components = {}
    for node, key in flow.inputs.items():
        components[key] = components.get(key, False) or node in seen or node in program
    dead_inputs = {key: key in flow.bound for key, live in components.items() if not live}
    return roots, dead_inputs, stops


def read_list(path):
    return check_harness.read_reviewed(path, r"(?:[\w/.]+\.slint:)?\w+", "Component.name", REASON_KINDS)


def check(root, list_path, quiet=False):
    roots, dead_inputs, stops = analyse(root)
    listed = read_list(list_path)
    problems, failing = [], set()
    for window in sorted(roots):
        for name in sorted(n for n, v in roots[window].items() if v == "dead"):
            failing.add((window, name))
            if (window, name) not in listed:
                stop = stops.get(window, {}).get(name)
                problems.append(f"{window}.{name}: the program writes it and it reaches nothing a person sees"
                                + (f" (it stops at {', '.join(stop)})" if stop else ""))
    for (comp, name), bound in sorted(dead_inputs.items()):
        failing.add((comp, name))
        if (comp, name) not in listed:
            how = "instances bind it" if bound else "no instance binds it"
            problems.append(f"{comp}.{name}: input whose value reaches nothing a person sees ({how})")
    for (owner, name) in sorted(listed):
        if (owner, name) not in failing:
            problems.append(f"listed {owner}.{name} reaches a read now, or is no longer declared: remove the line")
    if not quiet:
        for problem in problems:
            print(problem)
        for window in sorted(roots):
            verdicts = roots[window]
            program_only = sorted(n for n, v in verdicts.items() if v == PROGRAM)
            dead = sorted(n for n, v in verdicts.items() if v == "dead")
            print(f"{window}: {len(verdicts)} written by the program: "
                  f"{sum(v == SINK for v in verdicts.values())} seen, {len(dead)} reach nothing, "
                  f"{len(program_only)} read back by the program only"
                  + (f": {', '.join(program_only)}" if program_only else ""))
        print(f"component inputs reaching nothing: {len(dead_inputs)}")
    return 1 if problems else 0


def self_test():
    with check_harness.Scratch("window_reads.") as scratch:
        return _self_test(scratch)


def _self_test(scratch):
    main = """
import { Edit, Pipe, Row, Shown, Unused } from "parts/parts.slint";
import { Panel } from "parts/reexport.slint";
global Look { in-out property <color> tint; }
export component MainWindow inherits Window {
    in property <string> title_text;
    in property <string> joined_text;          // through <=> into a child's in-out
    in-out property <string> joined <=> row.value;
    in property <bool> gate;                   // a condition of an element
    in property <bool> action_gate;            // a condition of a statement
    in property <int> via_function;            // a function's argument, returned into a Text
    in property <string> via_callback;         // an argument the host's handler shows
    in property <string> back_to_program;      // only handed back through a root callback
    in property <string> read_by_getter;       // only read by the program
    in property <string> reported;             // only reported to the program on change
    in property <string> private_sink;         // into a private property nobody reads
    in property <string> unread_input;         // into a component input the component ignores
    in property <string> shared_dead;          // the instance that binds it never shows it
    in property <string> shared_shown;         // another instance of the same component shows it
    in property <[string]> items;              // the model of a for
    in property <string> interpolated;         // inside a string
    in property <color> into_global;           // through a global
    in property <string> commented;            // Text { text: root.commented; }
    in property <string> own_state;            // not written by the program: not followed
    in property <string> via_base;             // an input of a base component
    in property <string> into_edit;            // <=> into an input aliasing a built-in's property
    in property <string> passed_dead;          // through the same function as via_function, to nothing
    callback submit(string);
    callback property_changed(string);
    changed reported => { root.property_changed("reported"); }
    property <string> kept: root.private_sink;
    title: root.title_text;
    function twice(n: int) -> int { return n * 2; }
    Text { text: root.twice(root.via_function); }
    property <int> unread_twice: root.twice(root.passed_dead);
    row := Row { label: root.joined_text; }
    if root.gate: Rectangle { }
    TouchArea {
        clicked => {
            if (root.action_gate) { root.submit(root.back_to_program); }
            Look.tint = root.into_global;
        }
    }
    Shown { forward(text) => { shown_label.text = text; } source: root.via_callback; }
    shown_label := Text { }
    Unused { ignored: root.unread_input; }
    Pipe { value: root.shared_dead; }
    Pipe { value <=> root.shared_shown; }
    Text { text: root.joined; }
    Text { text: root.shared_shown; }
    for item in root.items: Text { text: item; }
    Text { text: "\\{root.interpolated} items"; color: Look.tint; }
    Panel { heading: root.via_base; }
    Edit { value <=> root.into_edit; }
}
"""
    parts = """
export component Row {
    in property <string> label;
    in-out property <string> value;
    in property <int> unbound_shown: 3;
    in property <int> unbound_unread;
    Text { text: root.label; }
    Text { text: root.unbound_shown; }
}
export component Edit { in-out property <string> value <=> input.text; input := TextInput { } }
export component Pipe { in-out property <string> value; }
export component Shown {
    in property <string> source;
    callback forward(string);
    init => { root.forward(root.source); }
}
export component Unused {
    in property <string> ignored;
    // A key of a struct is no read of the property of that name.
    property <{ignored: string}> info: { ignored: "x" };
    Text { text: root.info.ignored; }
}
export component Base inherits Rectangle { in property <string> heading; Text { text: root.heading; } }
"""
    reexport = 'import { Base } from "parts.slint";\nexport component Panel inherits Base { }\n'
    source = """
#include "gui/ui/main_window.h"
void Sync(ui::MainWindow& w) {
  w.set_title_text("x"); w.set_joined_text("x"); w.set_gate(true); w.set_action_gate(true);
  w.set_via_function(1); w.set_via_callback("x"); w.set_back_to_program("x"); w.set_read_by_getter("x");
  w.set_reported("x"); w.set_private_sink("x"); w.set_unread_input("x"); w.set_shared_dead("x");
  w.set_shared_shown("x"); w.set_items({}); w.set_interpolated("x"); w.set_into_global({});
  w.set_commented("x"); w.set_via_base("x"); w.set_into_edit("x"); w.set_passed_dead("x");
  Use(w.get_read_by_getter());
}
"""
    files = {markup: "export component W%d inherits Window { }\n" % i
             for i, (markup, _) in enumerate(window_inputs.ROOTS[1:])}
    files["apps/desktop/ui/main_window.slint"] = main
    files["apps/desktop/ui/parts/parts.slint"] = parts
    files["apps/desktop/ui/parts/reexport.slint"] = reexport
    files["apps/desktop/ui/testing/harness.slint"] = (
        'import { Unused } from "../parts/parts.slint";\n'
        "export component H inherits Window { Unused { ignored: \"shown\"; } Text { text: \"x\"; } }\n")
    files["apps/desktop/src/gui/sync.cc"] = source
    top = scratch.tree(files)
    roots, dead_inputs, _ = analyse(top)
    verdicts = roots["MainWindow"]
    expected = {
        "title_text": SINK, "joined_text": SINK, "gate": SINK, "action_gate": SINK, "via_function": SINK,
        "via_callback": SINK, "back_to_program": PROGRAM, "read_by_getter": PROGRAM, "reported": PROGRAM,
        "private_sink": "dead", "unread_input": "dead", "shared_dead": "dead", "shared_shown": SINK,
        "items": SINK, "interpolated": SINK, "into_global": SINK, "commented": "dead", "via_base": SINK,
        "into_edit": SINK, "passed_dead": "dead",
    }
    assert verdicts == expected, {k: (v, expected.get(k)) for k, v in verdicts.items() if expected.get(k) != v}
    assert dead_inputs == {("Unused", "ignored"): True, ("Row", "unbound_unread"): False}, dead_inputs
    complete = ("MainWindow.private_sink  # no use: sample\n"
                "MainWindow.unread_input  # no use: sample\n"
                "MainWindow.shared_dead  # no use: sample\n"
                "MainWindow.commented  # no use: sample\n"
                "MainWindow.passed_dead  # no use: sample\n"
                "Unused.ignored  # no use: sample\n"
                "Row.unbound_unread  # read by tests: sample\n")
    check_harness.list_rules(check, read_list, top, scratch.file, complete,
                             stale=("MainWindow.title_text  # no use: it is seen\n",
                                    "Row.gone  # no use: no longer declared\n"),
                             bad=("MainWindow.private_sink\n", "MainWindow.private_sink  # because\n"))
    print("self-test passed: the flow tells seen, read-back and dead values apart and refuses stale lines")
    return 0


if __name__ == "__main__":
    check_harness.run(__doc__, self_test, check)
