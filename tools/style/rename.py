#!/usr/bin/env python3
"""Rename constants to kUpperCamel and enumerators to UpperCamel, tree-driven.

Run at the root of a checkout. The rename map is computed from the declarations
found in the tree it runs on; replacements touch identifier tokens of code (and
distinctive names in comments), never string or character literals.

  rename.py [--dry-run] [--map FILE] [--keep NAME,...]

Prints the map, what was kept, and every name it did not cover.
"""
import os
import re
import sys
from collections import defaultdict, Counter

DIRS = ["src", "tests", "bench", "fuzz", "tools"]
EXTS = (".cpp", ".hpp", ".h", ".cc", ".inc")

# Upper-case names the system itself publishes; they keep their spelling.
KEEP_UPPER = {
    "AGENT_TABLE", "CONTENT_MAX_TOKENS", "CURRENT_SCHEMA_VERSION", "DOCTOR_CHECK_CODES",
    "EMBED_BATCH_SIZE", "FTS_REBUILD_HINT", "HOME_ART", "HOME_MENU", "HOOK_EVENTS",
    "JUDGE_PROMPT_TEMPLATE", "MAX_WINDOWS", "NOT_SUPERSEDED_SQL", "OBSERVATION_COLUMNS",
    "PROMPT_COLUMNS", "PROTOCOL_BEGIN_MARKER", "PROTOCOL_END_MARKER", "PROTOCOL_TEXT",
    "QUERY_MAX_TOKENS", "RELATION_COLUMNS", "REMOTE_BODY_LIMIT_BYTES", "REVIEW_WINDOWS",
    "SERVER_INSTRUCTIONS", "SOURCE_EXTENSIONS", "SUPPORTED_PROTOCOL_VERSIONS",
    "TITLE_MAX_TOKENS", "WINDOW_TOKENS", "WINDOWING_ID",
}

# Upper-case constants whose renaming was reviewed by hand; any other one is reported.
REVIEWED_UPPER = set("""
ACKED_ROWS_KEPT_DAYS CAVEAT_BATCH_SIZE CAVEAT_FAILURE_EVENT CAVEAT_FAILURE_WARNING CHILD_SCAN_BUDGET CHILD_SCAN_MAX_DIRECTORIES
CLOUD_TARGET CONTENT_REQUIRED DEFAULT_GRAPH_CONFIG DSH_PATCH_MARKER EMPTY_PROMPT_MESSAGE ENTITY_OBSERVATION
ENTITY_OBSERVATION_VERSION ENTITY_PROJECT_RENAME ENTITY_PROMPT ENTITY_RELATION ENTITY_SESSION ERROR_BODY_LIMIT_BYTES
EXPORT_MAX_DEPTH EXPORT_VERSION FIND_AND_CONTENT FIND_EMPTY FTS_MAX_OR_TERMS FULL_BACKFILL_BATCH
GIT_ANSWER_LIMIT GIT_BATCH_LIMIT HINT_AMBIGUOUS HINT_NO_CURRENT_DIRECTORY IMPORT_MAX_FILE_BYTES INDEX_TRIGGER_NAMES
LEARNINGS_PER_CAPTURE LEARNING_TITLE_CHARS LEASE_DURATION_TOO_LARGE LEASE_OWNER_REQUIRED LIFECYCLE_BACKOFF LIFECYCLE_HEALTHY
LIFECYCLE_IDLE LIFECYCLE_PENDING LIFECYCLE_PULLING MANUAL_SAVE_SESSION MAX_PUSH_BATCH MEMORIES_STILL_MISSING
MEMORY_SCOPES MEMORY_TYPES MODEL_CONNECT_TIMEOUT MODEL_DOWNLOAD_DEADLINE MODEL_FILE_CAPS MODEL_FILE_COUNT
MODEL_FILE_NAMES MODEL_NAME MODEL_URL_VARIABLE MODEL_USER_AGENT NOTE_AUTO_PROMOTED_PREFIX NOTE_DIRECTORY_GONE
NOTE_LIST_INCOMPLETE NOTE_REPOSITORY_UNREADABLE NOTE_SCAN_INCOMPLETE OBSERVATION_COLUMNS_OF_O OBSERVATION_ID_PREFIX OBSERVATION_PAYLOAD_REQUIRED
OP_DELETE OP_UPSERT PERSONA_NAME PI_EXTENSION_TEMPLATE PI_NPM_PACKAGE PI_PACKAGE_JSON
PREVIEW_ELLIPSIS PROGRAM_ACTOR PROGRAM_KIND PROMPT_LINK_WINDOW_MINUTES PROMPT_PAYLOAD_REQUIRED PROMPT_REPEAT_WINDOW_SECONDS
PULLED_SEQ_NOT_POSITIVE PURGE_KEPT_MEMBERS REACHABLE_SQL READABLE_EXPORT_VERSIONS RECENT_PROMPTS_DEFAULT RECENT_SESSIONS_DEFAULT
REDACTION_MARKER RELATION_CONFLICTS_WITH RELATION_ID_PREFIX RELATION_KINDS RELATION_NOT_CONFLICT RELATION_PAYLOAD_REQUIRED
RELATION_PENDING RELATION_SUPERSEDES RENAME_PAYLOAD_REQUIRED REPLACE_NEEDS_FIND RETRIES_BEFORE_DEAD RETRY_PASS_ROWS
SESSION_COLUMNS SESSION_PAYLOAD_REQUIRED SKIPPED_PROMPT_PREFIXES SMALL_FILE_MAX_BYTES SNAPSHOT_SUFFIX SOURCE_AMBIGUOUS
SOURCE_CONFIG SOURCE_DIR_BASENAME SOURCE_GIT_CHILD SOURCE_GIT_REMOTE SOURCE_GIT_ROOT SOURCE_KEY_SQL
SOURCE_LOCAL SOURCE_REMOTE SOURCE_UNAVAILABLE STALE_CITATIONS_CODE STATUS_JUDGED STATUS_ORPHANED
STATUS_PENDING TARGET_KEY_REQUIRED TIMELINE_DEFAULT_SIDE TITLE_REQUIRED TOPIC_KEY_MAX_BYTES TRUNCATION_MARKER
ULVRAX_BINARY_NAME VECTOR_BYTES VECTOR_DIMENSIONS VECTOR_LOCK_WAIT_MS VECTOR_WRITE_BATCH VERSIONS_KEPT
VERSION_PAYLOAD_REQUIRED WINDOWING WRITER_BUSY_TEXT
""".split())

# ---------------------------------------------------------------- lexer

ID_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
NUM_RE = re.compile(r"\.?[0-9](?:[eEpP][+-]|[A-Za-z0-9_.']|)*")
PUNCT3 = ("<<=", ">>=", "...", "->*", "<=>")
PUNCT2 = ("::", "->", "++", "--", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||", "+=", "-=", "*=", "/=",
          "%=", "&=", "|=", "^=", "##", ".*")
STR_PREFIX = re.compile(r"(?:u8|u|U|L)?R?(?=[\"'])")


class Tok:
    __slots__ = ("kind", "text", "start", "end", "pp")

    def __init__(self, kind, text, start, end, pp):
        self.kind, self.text, self.start, self.end, self.pp = kind, text, start, end, pp

    def __repr__(self):
        return f"{self.kind}:{self.text!r}"


def lex(src):
    """Tokens of one file. kind: id num str chr comment punct. pp: index of the
    directive the token belongs to (or None); '#include' targets become str."""
    toks = []
    i, n = 0, len(src)
    line_start = True
    pp = None
    pp_count = 0
    include_next = False
    while i < n:
        c = src[i]
        if c == "\n":
            if pp is not None and not (i > 0 and src[i - 1] == "\\"):
                pp = None
            line_start = True
            i += 1
            continue
        if c in " \t\r\f\v" or (c == "\\" and i + 1 < n and src[i + 1] == "\n"):
            i += 1 if c != "\\" else 2
            continue
        if c == "/" and src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            # a comment continued with a backslash swallows the next line
            while j < n and src[j - 1] == "\\":
                k = src.find("\n", j + 1)
                j = n if k < 0 else k
            toks.append(Tok("comment", src[i:j], i, j, pp))
            i = j
            continue
        if c == "/" and src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            toks.append(Tok("comment", src[i:j], i, j, pp))
            i = j
            continue
        if c == "#" and line_start:
            pp_count += 1
            pp = pp_count
            m = re.compile(r"#\s*(include|import|include_next)\b\s*").match(src, i)
            toks.append(Tok("punct", "#", i, i + 1, pp))
            if m:
                toks.append(Tok("id", m.group(1), src.find(m.group(1), i), src.find(m.group(1), i) + len(m.group(1)), pp))
                j = m.end()
                k = src.find("\n", j)
                k = n if k < 0 else k
                toks.append(Tok("str", src[j:k], j, k, pp))
                i = k
                continue
            i += 1
            line_start = False
            continue
        line_start = False
        m = STR_PREFIX.match(src, i)
        if m and i + len(m.group(0)) < n and src[i + len(m.group(0))] in "\"'" and \
                (m.group(0) or True) and not (i > 0 and (src[i - 1].isalnum() or src[i - 1] == "_") and m.group(0)):
            p = m.group(0)
            q = i + len(p)
            if src[q] == '"' and p.endswith("R"):
                d_end = src.find("(", q + 1)
                delim = src[q + 1:d_end]
                close = ")" + delim + '"'
                j = src.find(close, d_end + 1)
                j = n if j < 0 else j + len(close)
                toks.append(Tok("str", src[i:j], i, j, pp))
                i = j
                continue
            quote = src[q]
            j = q + 1
            while j < n and src[j] != quote:
                if src[j] == "\\":
                    j += 1
                elif src[j] == "\n":
                    break
                j += 1
            j += 1
            # user-defined literal suffix (""sv)
            mm = ID_RE.match(src, j)
            if mm:
                j = mm.end()
            toks.append(Tok("str" if quote == '"' else "chr", src[i:j], i, j, pp))
            i = j
            continue
        if c.isalpha() or c == "_":
            m = ID_RE.match(src, i)
            toks.append(Tok("id", m.group(0), i, m.end(), pp))
            i = m.end()
            continue
        if c.isdigit() or (c == "." and i + 1 < n and src[i + 1].isdigit()):
            m = NUM_RE.match(src, i)
            toks.append(Tok("num", m.group(0), i, m.end(), pp))
            i = m.end()
            continue
        for p in PUNCT3 + PUNCT2:
            if src.startswith(p, i):
                toks.append(Tok("punct", p, i, i + len(p), pp))
                i += len(p)
                break
        else:
            toks.append(Tok("punct", c, i, i + 1, pp))
            i += 1
    return toks


# ---------------------------------------------------------------- styles

UPPER_RE = re.compile(r"[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+|[A-Z][A-Z0-9]+")
KCAMEL_RE = re.compile(r"k[A-Z0-9][A-Za-z0-9]*")
CAMEL_RE = re.compile(r"[A-Z][A-Za-z0-9]*")
SNAKE_RE = re.compile(r"[a-z][a-z0-9]*(?:_[a-z0-9]+)*")


def camel_parts(name):
    return "".join(p[:1].upper() + p[1:].lower() for p in name.split("_") if p)


def constant_name(name):
    if KCAMEL_RE.fullmatch(name):
        return None
    if UPPER_RE.fullmatch(name) and "_" in name or (UPPER_RE.fullmatch(name) and len(name) > 1):
        return "k" + camel_parts(name)
    return None


def enumerator_name(name):
    if KCAMEL_RE.fullmatch(name):
        return name[1:]
    if UPPER_RE.fullmatch(name) and "_" in name:
        return camel_parts(name)
    if CAMEL_RE.fullmatch(name):
        return None
    if SNAKE_RE.fullmatch(name):
        return camel_parts(name)
    return None


# ---------------------------------------------------------------- declarations

CLASS_KEYS = {"class", "struct", "union"}


def code(toks):
    return [t for t in toks if t.kind != "comment"]


def scan_file(path, toks):
    """Find enums (with their enumerators), constants, aliases and macros."""
    ct = code(toks)
    enums = []      # (name, scoped, [(tok_index_in_ct, enumerator)])
    consts = []     # (name, scope_kind, storage, ct index)
    aliases = []    # (alias, target last id)
    macros = []     # (name, params, body tokens)
    stack = []      # scope kinds
    frames = []     # [kind, name, start, end] parallel to stack
    stmt_start = 0
    i = 0
    N = len(ct)

    # macros first: directives are independent of scopes
    by_pp = defaultdict(list)
    for idx, t in enumerate(ct):
        if t.pp is not None:
            by_pp[t.pp].append(idx)
    for pp, idxs in by_pp.items():
        ts = [ct[k] for k in idxs]
        if len(ts) >= 3 and ts[1].text == "define" and ts[2].kind == "id":
            params = []
            body_from = 3
            if len(ts) > 3 and ts[3].text == "(" and ts[3].start == ts[2].end:
                k = 4
                while k < len(ts) and ts[k].text != ")":
                    if ts[k].kind == "id":
                        params.append(ts[k].text)
                    elif ts[k].text == "...":
                        params.append("__VA_ARGS__")
                    k += 1
                body_from = k + 1
            macros.append((ts[2].text, params, [ct[k] for k in idxs[body_from:]]))

    def head_tokens(a, b):
        return [t for t in ct[a:b] if t.pp is None]

    while i < N:
        t = ct[i]
        if t.pp is not None:
            i += 1
            continue
        if t.text == "{":
            head = head_tokens(stmt_start, i)
            texts = [h.text for h in head]
            kind = "block"
            if "namespace" in texts:
                kind = "ns"
            elif "enum" in texts:
                kind = "enum"
                e = texts.index("enum")
                scoped = e + 1 < len(texts) and texts[e + 1] in ("class", "struct")
                k = e + (2 if scoped else 1)
                while k < len(texts) and texts[k] == "[":
                    while k < len(texts) and texts[k] != "]":
                        k += 1
                    k += 2
                ename = texts[k] if k < len(texts) and head[k].kind == "id" else ""
                # enumerators
                j = i + 1
                depth = 0
                expect = True
                members = []
                while j < N:
                    tt = ct[j]
                    if tt.text in ("(", "[", "{", "<") and tt.pp is None:
                        if tt.text != "<":
                            depth += 1
                    elif tt.text in (")", "]", "}") and tt.pp is None:
                        if depth == 0:
                            break
                        depth -= 1
                    elif depth == 0 and tt.text == ",":
                        expect = True
                    elif depth == 0 and expect and tt.kind == "id":
                        members.append((j, tt.text))
                        expect = False
                    j += 1
                enums.append((ename, scoped, members))
            elif any(x in CLASS_KEYS for x in texts) and texts and texts[-1] != ")" and "(" not in texts and "=" not in texts:
                kind = "class"
            elif texts and (texts[-1] in ("=", ",", "(", "return", "[", "{") or head and head[-1].kind == "id" and
                            len(texts) >= 1 and not stack_is_class_or_ns_decl(texts)):
                kind = "init" if texts and texts[-1] in ("=", ",", "(", "return", "[", "{") else "init?"
            if kind == "init?":
                # `Type name{...}` or `Type{...}` at statement level: an initializer
                kind = "init"
            stack.append(kind)
            fname = ""
            if kind == "ns":
                ids = [h.text for h in head if h.kind == "id" and h.text not in ("namespace", "inline")]
                fname = ids[-1] if ids else ""
            frames.append([kind, fname, i, N])
            if kind in ("ns", "class", "block", "enum"):
                stmt_start = i + 1
            i += 1
            continue
        if t.text == "}":
            kind = stack.pop() if stack else "ns"
            if frames:
                frames.pop()[3] = i
            if kind in ("ns", "class", "block", "enum"):
                stmt_start = i + 1
            i += 1
            continue
        if t.text == ";" and (not stack or stack[-1] in ("ns", "class", "block")):
            decl_consts(ct, stmt_start, i, stack[-1] if stack else "ns", consts, aliases,
                        frames[-1] if frames else ["ns", "", 0, N])
            stmt_start = i + 1
            i += 1
            continue
        if t.text == ":" and stack and stack[-1] == "class" and i - 1 >= stmt_start and \
                ct[i - 1].text in ("public", "private", "protected"):
            stmt_start = i + 1
        i += 1
    return enums, consts, aliases, macros


def stack_is_class_or_ns_decl(texts):
    return False


STORAGE_WORDS = {"static", "inline", "extern", "constexpr", "constinit", "const", "thread_local"}


def decl_consts(ct, a, b, scope, consts, aliases, frame):
    """One statement [a, b): record the constants it declares."""
    ts = [t for t in ct[a:b] if t.pp is None]
    if not ts:
        return
    texts = [t.text for t in ts]
    # drop leading template<...> and attributes
    k = 0
    if texts and texts[0] == "template":
        depth = 0
        k = 1
        while k < len(texts):
            if texts[k] == "<":
                depth += 1
            elif texts[k] == ">":
                depth -= 1
                if depth == 0:
                    k += 1
                    break
            elif texts[k] == ">>":
                depth -= 2
                if depth <= 0:
                    k += 1
                    break
            k += 1
    if k < len(texts) and texts[k] == "using" and k + 2 < len(texts) and texts[k + 2] == "=":
        ids = [t.text for t in ts[k + 3:] if t.kind == "id"]
        if ids:
            aliases.append((texts[k + 1], ids[-1]))
        return
    if k < len(texts) and texts[k] == "typedef":
        ids = [t.text for t in ts[k:] if t.kind == "id"]
        if len(ids) >= 2:
            aliases.append((ids[-1], ids[-2]))
        return
    head = texts[k:]
    if len(head) >= 4 and head[0] == "namespace" and head[2] == "=":
        ids = [t.text for t in ts[k + 3:] if t.kind == "id"]
        if ids:
            aliases.append((head[1], ids[-1]))
        return
    if not head or head[0] in ("return", "using", "friend", "typedef", "namespace", "case", "goto", "throw", "co_return"):
        return
    is_constexpr = "constexpr" in head or "constinit" in head
    is_static = "static" in head
    # find first top-level '=' '{' '[' ';' or '('
    depth = 0
    angle = 0
    name_idx = None
    for j in range(k, len(ts)):
        x = texts[j]
        if x == "<":
            angle += 1
        elif x == ">" and angle:
            angle -= 1
        elif x == ">>" and angle:
            angle = max(0, angle - 2)
        elif x == "(" and angle == 0:
            # a function (or a direct initialiser, rare here)
            return
        elif x in ("=", "{", "[") and angle == 0:
            name_idx = j - 1
            break
    else:
        name_idx = len(ts) - 1
    if name_idx is None or name_idx < k or ts[name_idx].kind != "id":
        return
    before = texts[k:name_idx]
    if ts[name_idx].text in STORAGE_WORDS or not before:
        return
    if not is_constexpr:
        if "const" not in before:
            return
        # `const char* p`: the pointer itself varies
        last_const = max(idx for idx, x in enumerate(before) if x == "const")
        if any(x in ("*", "&", "&&") for x in before[last_const:]):
            return
        if scope == "block" and not is_static:
            return
        if scope == "class" and not is_static:
            return
    elif scope == "class" and not is_static:
        return
    consts.append((ts[name_idx].text, scope, "constexpr" if is_constexpr else "const", ts[name_idx], frame,
                   ct.index(ts[name_idx], a)))


# ---------------------------------------------------------------- main


def files():
    out = []
    for d in DIRS:
        for root, dirs, fs in os.walk(d):
            dirs.sort()
            for f in sorted(fs):
                if f.endswith(EXTS):
                    out.append(os.path.join(root, f))
    return out


def main(argv):
    dry = "--dry-run" in argv
    keep = set(KEEP_UPPER)
    if "--keep" in argv:
        keep |= set(argv[argv.index("--keep") + 1].split(","))
    if not (os.path.isfile("CMakeLists.txt") and os.path.isdir("src")):
        sys.exit("rename.py: run me at the root of a checkout")
    paths = files()
    srcs = {p: open(p, encoding="utf-8").read() for p in paths}
    toks = {p: lex(s) for p, s in srcs.items()}

    all_ids = Counter()
    str_words = set()
    for p, ts in toks.items():
        for t in ts:
            if t.kind == "id" and t.pp is None or t.kind == "id":
                all_ids[t.text] += 1
            elif t.kind in ("str", "chr"):
                str_words.update(ID_RE.findall(t.text))

    const_map = {}          # old -> new
    const_sites = defaultdict(list)
    kept, skipped, left_snake = [], [], []
    enum_map = defaultdict(dict)   # enum name -> {old: new}
    unscoped = defaultdict(dict)
    enum_decl_sites = []           # (path, tok, new)
    aliases_all = defaultdict(set)
    macros_all = []
    const_styles = Counter()
    enum_styles = Counter()
    scoped_consts = []   # snake-case constants, renamed only where their scope reaches

    for p, ts in toks.items():
        enums, consts, aliases, macros = scan_file(p, ts)
        for a, target in aliases:
            aliases_all[target].add(a)
        macros_all.extend((p, m) for m in macros)
        for name, scope, storage, tok, frame, ct_idx in consts:
            const_sites[name].append(f"{p}:{srcs[p].count(chr(10), 0, tok.start) + 1}")
            if KCAMEL_RE.fullmatch(name):
                const_styles["kUpperCamel"] += 1
            elif UPPER_RE.fullmatch(name):
                const_styles["UPPER_CASE"] += 1
            elif SNAKE_RE.fullmatch(name):
                const_styles["snake_case"] += 1
            else:
                const_styles["other"] += 1
            new = constant_name(name)
            if new is None and SNAKE_RE.fullmatch(name) and len(name) == 1:
                left_snake.append((name, scope, f"{p}:{srcs[p].count(chr(10), 0, tok.start) + 1}"))
                continue
            if new is None and SNAKE_RE.fullmatch(name) and scope == "block":
                scoped_consts.append(("block", p, name, "k" + camel_parts(name), frame, ct_idx))
                continue
            if new is None and SNAKE_RE.fullmatch(name) and scope == "ns" and frame[1]:
                scoped_consts.append(("ns", p, name, "k" + camel_parts(name), frame, ct_idx))
                continue
            if new is None:
                if not KCAMEL_RE.fullmatch(name):
                    left_snake.append((name, scope, f"{p}:{srcs[p].count(chr(10), 0, tok.start) + 1}"))
                continue
            if name in keep:
                kept.append(name)
                continue
            const_map[name] = new
        for ename, scoped, members in enums:
            olds = {m for _, m in members}
            for _, m in members:
                if KCAMEL_RE.fullmatch(m):
                    enum_styles["kUpperCamel"] += 1
                elif CAMEL_RE.fullmatch(m) and not ("_" in m):
                    enum_styles["UpperCamel"] += 1
                elif UPPER_RE.fullmatch(m):
                    enum_styles["UPPER_CASE"] += 1
                else:
                    enum_styles["snake_case"] += 1
                new = enumerator_name(m)
                if new is None:
                    continue
                if new in olds:
                    skipped.append((f"{ename}::{m}", f"{new} already in the enum"))
                    continue
                (enum_map if scoped else unscoped)[ename][m] = new
                enum_decl_sites.append((p, ct_tok(ts, members, m), new))

    # constants whose new name is taken are left for a person
    for old, new in sorted(const_map.items()):
        if all_ids.get(new):
            skipped.append((old, f"{new} is already a name in the tree"))
            del const_map[old]

    # enumerators reached through a macro parameter: `Enum::param`
    through_macro = []   # (macro, arity, index, enum)
    enum_names = set(enum_map) | set(unscoped)
    for p, (mname, params, body) in macros_all:
        for j in range(len(body) - 2):
            if body[j].kind == "id" and body[j + 1].text == "::" and body[j + 2].kind == "id" and \
                    body[j + 2].text in params:
                q = body[j].text
                target = q if q in enum_names else next((t for t, al in aliases_all.items() if q in al and t in enum_names), None)
                if target:
                    through_macro.append((mname, len(params), params.index(body[j + 2].text), target))

    # edits per file: (start, end, text)
    edits = defaultdict(dict)
    counts = Counter()

    def qualifiers_of(enum):
        return {enum} | aliases_all.get(enum, set())

    qual_map = defaultdict(dict)   # qualifier -> {old: new}
    for enum, m in list(enum_map.items()) + list(unscoped.items()):
        for q in qualifiers_of(enum):
            for old, new in m.items():
                prev = qual_map[q].get(old)
                if prev and prev != new:
                    skipped.append((f"{q}::{old}", "two spellings"))
                qual_map[q][old] = new
    unq_distinct = {}
    for enum, m in unscoped.items():
        for old, new in m.items():
            if "_" in old or KCAMEL_RE.fullmatch(old):
                unq_distinct[old] = new
            else:
                skipped.append((f"{enum}::{old}", "unscoped and not distinctive: rename by hand"))

    macro_args = defaultdict(list)   # arity -> [(index, enum)]
    for mname, arity, idx, enum in through_macro:
        macro_args[arity].append((idx, enum))

    NOT_DECL_PREV = {"return", "case", "co_return", "else", "do", "throw", "delete", "new", "sizeof", "co_await",
                     "co_yield", "not", "and", "or"}
    ns_quals = defaultdict(dict)   # namespace (or alias) -> {old: new}
    using_ns = set()
    for p, ts in toks.items():
        ct = code(ts)
        for j in range(len(ct) - 2):
            if ct[j].text == "using" and ct[j + 1].text == "namespace":
                k = j + 2
                while k < len(ct) and ct[k].text != ";":
                    k += 1
                if k - 1 > j + 1:
                    using_ns.add(ct[k - 1].text)
    scoped_done = []
    for kind, p, old, new, frame, di in scoped_consts:
        ct = code(toks[p])
        lo = di if kind == "block" else frame[2]
        hi = frame[3]
        span = ct[lo:hi]
        why = None
        if any(t.kind == "id" and t.text == new for t in span):
            why = f"{new} already used where {old} is seen"
        elif kind == "ns" and (frame[1] in using_ns or any(a in using_ns for a in aliases_all.get(frame[1], ()))):
            why = f"namespace {frame[1]} is pulled in with a using-directive"
        else:
            for j in range(lo + 1, hi):
                t = ct[j]
                if j == di:
                    continue
                if t.kind == "id" and t.text == old and j + 1 < len(ct) and \
                        ct[j + 1].text in ("=", "{", ";", ",", ")", ":", "[") and \
                        (ct[j - 1].kind == "id" and ct[j - 1].text not in NOT_DECL_PREV or
                         ct[j - 1].text in (">", "&", "&&", "*")):
                    why = f"{old} may be declared again at {p}:{srcs[p].count(chr(10), 0, t.start) + 1}"
                    break
        site = f"{p}:{srcs[p].count(chr(10), 0, ct[di].start) + 1}"
        if why:
            skipped.append((f"{old} ({kind} scope, {site})", why))
            continue
        for j in range(lo, hi):
            t = ct[j]
            if t.kind == "id" and t.text == old and (j == lo or ct[j - 1].text not in (".", "->", "::")):
                edits[p][t.start] = (t.end, new)
        if kind == "ns":
            for q in {frame[1]} | aliases_all.get(frame[1], set()):
                ns_quals[q][old] = new
        scoped_done.append((old, new, kind, site))

    for p, ts in toks.items():
        ed = edits[p]
        ct = [t for t in ts if t.kind != "comment"]
        for j, t in enumerate(ct):
            if t.kind != "id":
                continue
            prev = ct[j - 1].text if j else ""
            if t.text in const_map and prev not in (".", "->"):
                ed[t.start] = (t.end, const_map[t.text])
                counts[t.text] += 1
                continue
            if prev == "::" and j >= 2 and ct[j - 2].kind == "id":
                q = ct[j - 2].text
                if t.text in ns_quals.get(q, {}):
                    ed[t.start] = (t.end, ns_quals[q][t.text])
                    counts[f"{q}::{t.text}"] += 1
                    continue
                if t.text in qual_map.get(q, {}):
                    ed[t.start] = (t.end, qual_map[q][t.text])
                    counts[f"{q}::{t.text}"] += 1
                    continue
            if t.text in unq_distinct and prev not in (".", "->"):
                ed[t.start] = (t.end, unq_distinct[t.text])
                counts[t.text] += 1
        # X-macro rows: M(a, b, rule, ...) with the rule at a known position
        if macro_args:
            for j, t in enumerate(ct):
                if t.kind != "id" or j + 1 >= len(ct) or ct[j + 1].text != "(":
                    continue
                args, k, depth, cur = [], j + 2, 0, []
                while k < len(ct):
                    x = ct[k].text
                    if x in ("(", "[", "{"):
                        depth += 1
                    elif x in (")", "]", "}"):
                        if depth == 0:
                            break
                        depth -= 1
                    elif x == "," and depth == 0:
                        args.append(cur)
                        cur = []
                        k += 1
                        continue
                    cur.append(ct[k])
                    k += 1
                args.append(cur)
                for idx, enum in macro_args.get(len(args), []):
                    a = args[idx]
                    m = {**enum_map.get(enum, {}), **unscoped.get(enum, {})}
                    if len(a) == 1 and a[0].kind == "id" and a[0].text in m and a[0].start not in ed:
                        ed[a[0].start] = (a[0].end, m[a[0].text])
                        counts[f"{enum}::{a[0].text} (macro row)"] += 1
    for p, tok, new in enum_decl_sites:
        if tok.start not in edits[p]:
            edits[p][tok.start] = (tok.end, new)
            counts["(declaration)"] += 1

    # comments: distinctive old names only, and only ones that are no text anywhere
    comment_names = {o: n for o, n in const_map.items() if o not in str_words}
    enum_comment = {}
    for enum, m in list(enum_map.items()) + list(unscoped.items()):
        for old, new in m.items():
            if ("_" in old or KCAMEL_RE.fullmatch(old)) and old not in str_words:
                enum_comment[old] = new
    changed_files = {p for p, ed in edits.items() if ed}
    enum_any = {}
    for enum, m in list(enum_map.items()) + list(unscoped.items()):
        for old, new in m.items():
            if enum_any.get(old, new) != new:
                enum_any[old] = None
            else:
                enum_any[old] = new
    enum_any = {o: n for o, n in enum_any.items() if n}

    def listed(text, a, b):
        before = text[:a].rstrip(" \t")
        after = text[b:].lstrip(" \t")
        if text[a - 1:a] == "`" and text[b:b + 1] == "`":
            return True
        if before.endswith("|") or after.startswith("|"):
            return True
        # `x (note) | y`: the word before a parenthesis that closes into a bar
        if after.startswith("("):
            close = text.find(")", b)
            if close > 0 and text[close + 1:].lstrip(" \t").startswith("|"):
                return True
        return False
    word = re.compile(r"(?<![A-Za-z0-9_])([A-Za-z_][A-Za-z0-9_]*)(?:::([A-Za-z_][A-Za-z0-9_]*))?")
    comment_left = []
    for p, ts in toks.items():
        for t in ts:
            if t.kind != "comment":
                continue
            for m in word.finditer(t.text):
                a, b = m.group(1), m.group(2)
                if b and b in qual_map.get(a, {}):
                    s = t.start + m.start(2)
                    edits[p][s] = (s + len(b), qual_map[a][b])
                elif a in comment_names:
                    s = t.start + m.start(1)
                    edits[p][s] = (s + len(a), comment_names[a])
                elif a in enum_comment and p in changed_files:
                    s = t.start + m.start(1)
                    edits[p][s] = (s + len(a), enum_comment[a])
                elif not b and a in enum_any and p in changed_files and listed(t.text, m.start(1), m.end(1)):
                    # a plain word counts as the enumerator only in a `a | b` list or in backticks
                    s = t.start + m.start(1)
                    edits[p][s] = (s + len(a), enum_any[a])
                elif a in const_map and a in str_words:
                    comment_left.append((p, a))

    # old names that survive in code are not covered
    olds_const = set(const_map)
    olds_enum = {o for m in list(enum_map.values()) + list(unscoped.values()) for o in m}
    written = 0
    result = {}
    for p in paths:
        ed = edits.get(p)
        if not ed:
            continue
        s = srcs[p]
        out, pos = [], 0
        for start in sorted(ed):
            end, new = ed[start]
            out.append(s[pos:start])
            out.append(new)
            pos = end
        out.append(s[pos:])
        result[p] = "".join(out)
    uncovered = []
    for p in paths:
        s = result.get(p, srcs[p])
        for t in lex(s):
            if t.kind == "id" and t.text in olds_const:
                uncovered.append((f"{p}:{s.count(chr(10), 0, t.start) + 1}", t.text))
    # a bare old enumerator next to `::` or in a macro row is a miss; a bare word may be a variable
    for p in paths:
        s = result.get(p, srcs[p])
        ct = [t for t in lex(s) if t.kind != "comment"]
        for j, t in enumerate(ct):
            if t.kind == "id" and t.text in olds_enum and j and ct[j - 1].text == "::":
                q = ct[j - 2].text if j >= 2 else ""
                if q in qual_map and t.text in qual_map[q]:
                    uncovered.append((f"{p}:{s.count(chr(10), 0, t.start) + 1}", f"{q}::{t.text}"))
    # a rename never touches a text: every string and character literal must come out unchanged
    literal_changed = [p for p, s in result.items()
                       if [t.text for t in lex(s) if t.kind in ("str", "chr")] !=
                       [t.text for t in toks[p] if t.kind in ("str", "chr")]]
    for p in literal_changed:
        print(f"LITERALS WOULD CHANGE, file left alone: {p}")
        del result[p]
    if not literal_changed:
        print(f"string and character literals unchanged in all {len(result)} files")
    if not dry:
        for p, s in result.items():
            if s != srcs[p]:
                with open(p, "w", encoding="utf-8") as f:
                    f.write(s)
                written += 1

    print("declarations found  constants:", dict(const_styles), " enumerators:", dict(enum_styles))
    print(f"constants renamed: {len(const_map)}")
    for o, n in sorted(const_map.items()):
        print(f"  {o} -> {n}  ({counts[o]} uses)")
    fresh = sorted(set(const_map) - REVIEWED_UPPER)
    if fresh:
        print(f"renamed, but new since the map was reviewed (check none is a name the system publishes): {' '.join(fresh)}")
    print(f"enumerators renamed: {sum(len(m) for m in enum_map.values()) + sum(len(m) for m in unscoped.values())}")
    for e, m in sorted(list(enum_map.items()) + [(k + ' (unscoped)', v) for k, v in unscoped.items()]):
        print(f"  {e}: " + ", ".join(f"{o}->{n}" for o, n in sorted(m.items())))
    if through_macro:
        print("enumerators reached through macros:", sorted({(m, a, i, e) for m, a, i, e in through_macro}))
    print(f"constants renamed where their scope reaches: {len(scoped_done)}")
    for old, new, kind, site in scoped_done:
        print(f"  {old} -> {new}  ({kind} scope, {site})")
    print(f"kept (the system's own upper-case names): {len(set(kept))}: {' '.join(sorted(set(kept)))}")
    print(f"constants in another style left alone: {len(left_snake)}")
    for name, scope, site in sorted(left_snake):
        print(f"  {name} ({scope} scope) {site}")
    if skipped:
        print(f"not covered, for a person: {len(skipped)}")
        for what, why in skipped:
            print(f"  {what}: {why}")
    if comment_left:
        print("comments naming a constant that is also a text, left alone:", sorted(set(comment_left)))
    if uncovered:
        print(f"OLD NAMES STILL IN CODE: {len(uncovered)}")
        for site, name in uncovered:
            print(f"  {site}: {name}")
    print(f"files {'to change' if dry else 'changed'}: {len(result) if dry else written}")
    return 1 if uncovered or literal_changed else 0


def ct_tok(ts, members, name):
    ct = [t for t in ts if t.kind != "comment"]
    for j, m in members:
        if m == name:
            return ct[j]
    raise KeyError(name)


def shape(path):
    """What formatting must keep: the code tokens (includes as a set), every string
    and character literal, and each comment's words line by line."""
    ts = lex(open(path, encoding="utf-8").read())
    code_toks, includes, comments = [], [], []
    by_pp = defaultdict(list)
    for t in ts:
        if t.pp is not None:
            by_pp[t.pp].append(t)
    include_pps = {pp for pp, xs in by_pp.items() if len(xs) > 1 and xs[1].text in ("include", "import")}
    for t in ts:
        if t.pp in include_pps:
            if t.kind == "str":
                includes.append(t.text.split("//")[0].strip())
            continue
        if t.kind == "comment":
            if re.fullmatch(r"//\s*namespace(\s+[\w:]+)?\s*", t.text):
                continue
            lines = [re.sub(r"\s+", " ", x.strip()) for x in t.text.replace("\\\n", "\n").split("\n")]
            comments.append("\n".join(lines))
            continue
        code_toks.append((t.kind, t.text))
    # using-declarations may be sorted within their block: compare them as a set
    usings, rest, j = [], [], 0
    while j < len(code_toks):
        if code_toks[j][1] == "using" and (j == 0 or code_toks[j - 1][1] in (";", "{", "}")):
            k = j + 1
            while k < len(code_toks) and code_toks[k][1] not in (";", "=", "{"):
                k += 1
            if k < len(code_toks) and code_toks[k][1] == ";" and code_toks[j + 1][1] != "namespace":
                usings.append(" ".join(x for _, x in code_toks[j:k + 1]))
                j = k + 1
                continue
        rest.append(code_toks[j])
        j += 1
    return rest, sorted(includes) + sorted(usings), comments


def shapes_main(argv):
    import pickle
    mode, store = argv[0], argv[1]
    paths = [x for x in sys.stdin.read().split("\n") if x]
    if mode == "--shape-save":
        with open(store, "wb") as f:
            pickle.dump({p: shape(p) for p in paths}, f)
        return 0
    with open(store, "rb") as f:
        before = pickle.load(f)
    bad_code, bad_comments = [], []
    for p in paths:
        a, b = before[p], shape(p)
        if a[0] != b[0] or a[1] != b[1]:
            bad_code.append(p)
        if a[2] != b[2]:
            changed = [(x, y) for x, y in zip(a[2], b[2]) if x != y]
            bad_comments.append((p, len(a[2]), len(b[2]), changed[:1]))
    print(f"format check: {len(paths)} files; code, literals and includes kept in {len(paths) - len(bad_code)}")
    for p in bad_code:
        print(f"  CODE OR LITERALS CHANGED: {p}")
    print(f"comments kept word for word in {len(paths) - len(bad_comments)} files")
    for p, na, nb, ch in bad_comments:
        print(f"  comments changed: {p} ({na} -> {nb} comments) {ch!r:.300}")
    return 1 if bad_code else 0


if __name__ == "__main__":
    if sys.argv[1:2] and sys.argv[1].startswith("--shape-"):
        sys.exit(shapes_main(sys.argv[1:]))
    sys.exit(main(sys.argv[1:]))
