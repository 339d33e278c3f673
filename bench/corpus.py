#!/usr/bin/python3
"""A seeded corpus of realistic agent transcripts for the scale benchmarks.

One project folder, as a coding agent keeps it: one .jsonl file per session
(named after the session's UUID), a few sub-agent files under
<session>/subagents/, every record written in the project root given with
--root (one scope). Beside the visible user and assistant texts the files hold
what real transcripts hold: thinking blocks, tool calls and their results,
progress, system, summary and file-history records, and meta prompts; the
import keeps the visible texts only. Texts run from a few words to tens of KB
(a log-normal length, heavy-tailed), mostly English with German, French,
Russian, Greek, Japanese and Chinese passages, emoji, code blocks and file
paths. Every file stays below the 16 MiB snapshot limit.

The query classes of bench/recall_bench.py are planted at fixed rates (see
PLANTS), so its QUERIES work on this corpus: a rare term in 1 of 20,000
visible messages, an absent term, two terms each in about 12% of messages and
together in about 0.01%, a two-byte rare term, CJK, Cyrillic, Greek, emoji and
the capital İ and ẞ forms.

Sessions are generated from (seed, session number) alone, so sizes nest: the
first sessions of a 10,000,000-message corpus are, file for file, the
1,000,000-message corpus of the same seed. `view` links (hard links) the first
sessions reaching N messages into a folder of their own, so one generation
serves every size.

  bench/corpus.py --out DIR --messages N [--seed S] [--root /path/of/project]
                  [--resume]   # goes on with a generation that stopped
  bench/corpus.py --snapshot FILE [--seed S] [--root R]   # one 16 MiB session
  bench/corpus.py view --corpus DIR --messages N --out DIR2 [--after M]
  bench/corpus.py stats --corpus DIR                      # the shape, measured

DIR/manifest.json lists the sessions in generation order with their files,
bytes and visible messages, and the corpus's measured shape (record mix,
length percentiles, languages, plants).
"""

import argparse
import hashlib
import json
import math
import multiprocessing
import os
import random
import sys
import time

LIMIT = 16 * 1024 * 1024
FILE_CAP = LIMIT - 256 * 1024  # a session stops before this many bytes
DEFAULT_SEED = 20260101
DEFAULT_ROOT = "/work/bench-data/root"

# Planted terms: the names recall_bench.py queries for.
RARE = "quokkafix"
ABSENT = "xylophonezz"
SHORT_RARE = "jq"
PAIR_A = "wombatcore"
PAIR_B = "yakstream"
# (term forms, share of visible messages). A form is picked at random.
PLANTS = [
    (("日本語", "日本語の"), 0.020),
    (("привет", "Привет", "ПРИВЕТ"), 0.020),
    (("ελληνικά", "Ελληνικά", "ΕΛΛΗΝΙΚΆ"), 0.015),
    (("🙂",), 0.030),
    (("İstanbul", "İSTANBUL", "istanbul", "Istanbul"), 0.015),
    (("Straße", "STRAẞE", "straße"), 0.020),
]
FORBIDDEN = (RARE, ABSENT, SHORT_RARE, PAIR_A, PAIR_B, "日本語", "привет",
             "ελληνικά", "🙂", "istanbul", "i̇stanbul", "straße")

SESSIONS_PER_DAY = 50
VISIBLE_MEDIAN, VISIBLE_SIGMA = 360, 0.8   # visible messages per session
VISIBLE_MAX = 6000
# Visible text length in bytes: log-normal (median, sigma), capped.
USER_LEN = (120, 1.25)
ASSISTANT_LEN = (400, 1.15)
TEXT_MAX = 60000
# Short user prompts ("yes", "continue", ...) among user turns.
SHORT_PROMPT_SHARE = 0.12
# Tool calls before each assistant text (picked uniformly), and the share of
# assistant texts preceded by a thinking block.
TOOL_CALLS = (0, 0, 0, 0, 0, 1, 1)
THINKING_SHARE = 0.15

# --------------------------------------------------------------- vocabulary

EN = ("the a to of and in is for that it on with this be as you are we can not "
      "build test fails error function file line code run change fix update "
      "module import return value type string list map config path directory "
      "compile link warning null pointer crash stack trace thread lock mutex "
      "request response server client socket timeout retry cache index query "
      "database table column row transaction commit rollback schema migration "
      "parser token lexer grammar unicode byte offset buffer stream reader writer "
      "json encode decode field record struct class method interface template "
      "vector array slice iterator range loop branch merge rebase conflict diff "
      "patch review comment approve deploy release version tag changelog docs "
      "benchmark latency throughput memory allocation leak profile flame graph "
      "kernel syscall signal process fork exec pipe descriptor permission owner "
      "now then so but if when because after before should would could will "
      "let me check look at see the output here there next first also again "
      "passes failing green red flaky slow fast small large empty missing "
      "header source target binary library linker symbol undefined reference "
      "segment page mapped file size bytes lines words characters folded lower "
      "case upper insert select update delete where order limit group join "
      "assert expect equal true false nil none ok done works broken regression").split()
DE = ("der die das und ist nicht ein eine mit für auf dem den des im zu von "
      "wir ich Sie es noch schon jetzt Fehler Datei Test läuft bauen Ordner "
      "Zeile prüfen ändern über Größe größer schnell langsam Übersetzung "
      "Schlüssel Änderung möglich müssen können würde Speicher Abfrage").split()
FR = ("le la les un une des et est pas pour dans avec sur que qui nous vous "
      "il elle ce cette fichier erreur test échoue compiler dépôt répertoire "
      "mémoire requête déjà très où être à côté ligne réponse problème "
      "corrigé vérifier naïve café résumé garçon façon élève").split()
RU = ("и в не на что это как по из для с мы вы он она тест ошибка файл "
      "сборка строка проверить исправить работает память запрос индекс "
      "быстро медленно сейчас уже ещё очень где когда потому данные код").split()
EL = ("και το η ο να σε με για από είναι δεν θα αρχείο σφάλμα δοκιμή "
      "μνήμη ερώτημα ευρετήριο γρήγορα αργά τώρα ήδη πολύ κώδικας γραμμή "
      "δεδομένα λύση πρόβλημα έλεγχος αλλαγή").split()
JA = ("テスト ビルド エラー ファイル 修正 確認 実行 メモリ 検索 索引 "
      "データベース 問題 解決 変更 これは それは です ます した しない "
      "速い 遅い 行 文字 大きい 小さい 失敗 成功").split()
ZH = ("测试 构建 错误 文件 修复 检查 运行 内存 查询 索引 数据库 问题 解决 "
      "变更 这是 我们 已经 需要 可以 没有 很快 很慢 行 字符 失败 成功").split()
EMOJI = "✅ ❌ 🚀 🔥 🧪 ⚠️ 👍 🎉 🐛 📦 💡 👩‍💻 ⏱️ 🤔".split()
# Shares of visible messages written (mostly) in each language.
LANGS = [("en", 0.84), ("de", 0.04), ("fr", 0.035), ("ru", 0.03), ("el", 0.015),
         ("ja", 0.02), ("zh", 0.02)]
SHORT_PROMPTS = ["yes", "continue", "go on", "ok", "do it", "thanks", "commit it",
                 "run the tests", "looks good", "try again", "stop", "ja, bitte",
                 "oui", "да", "はい", "继续", "👍", "ship it", "what now?", "why?"]
DIRS = ("src src/hub src/hub/index src/hub/store src/hub/query src/hub/import "
        "src/common src/client src/cmd tests tests/unit tests/e2e bench scripts "
        "docs cmake packaging").split()
STEMS = ("recall_index store query import catalogue json unicode files status "
         "handler server dispatch backup restore flags entry client transcripts "
         "segment manifest merge reader writer fold hash revision policy").split()
EXTS = (".cc", ".h", ".py", ".md", ".txt", ".cmake", ".sh", ".json")
TOOLS = ("Bash", "Read", "Edit", "Write", "Grep", "Glob", "TodoWrite")

CODE = [
    "```cpp\nStatus {f}(Store& store, std::string_view term) {{\n"
    "  ASSIGN_OR_RETURN(auto rows, store.Select(term));\n"
    "  for (const auto& row : rows) {{\n    if (row.id == {n}) return Status();\n"
    "  }}\n  return Error(\"not found\");\n}}\n```",
    "```python\ndef {f}(path, limit={n}):\n    with open(path) as f:\n"
    "        for i, line in enumerate(f):\n            if i >= limit:\n"
    "                break\n            yield json.loads(line)\n```",
    "```sh\n$ cmake --build build -j2 --target vantorel_unit_tests\n"
    "$ build/vantorel_unit_tests --gtest_filter='{f}*'\n[  PASSED  ] {n} tests.\n```",
    "```\n{p}:{n}:17: error: no matching function for call to '{f}'\n"
    "  {n} |   auto result = {f}(store, request);\n      |                 ^~~~\n```",
    "```diff\n--- a/{p}\n+++ b/{p}\n@@ -{n},7 +{n},9 @@\n-  return {f}(x);\n"
    "+  if (!x.ok()) return x.status();\n+  return {f}(*x);\n```",
    "```json\n{{\"query\": \"{f}\", \"limit\": 5, \"budget\": {n}}}\n```",
    "```sql\nSELECT m.id FROM messages m JOIN sources s ON s.id=m.source\n"
    "WHERE s.project=? AND instr(m.body_fold, ?) > 0 ORDER BY m.rowid DESC LIMIT {n};\n```",
]
FUNCS = ("Search CatchUp Attach ImportSnapshot LoadMessage Fold Intersect Merge "
         "WriteSegment ReadManifest OpenStore Backup Restore ParseLine Excerpt "
         "Matches Candidates Flush Compact Verify").split()


def clean(text):
    low = text.lower()
    return not any(w in low for w in FORBIDDEN)


class Pools:
    """Sentences and snippets drawn once from the seed; messages are made of
    them, of file paths and of numbers, so that generation is fast."""

    def __init__(self, seed, root):
        rng = random.Random(f"{seed}-pools")
        self.root = root
        self.sentences = {}
        sizes = {"en": 40000, "de": 3000, "fr": 3000, "ru": 3000, "el": 2000,
                 "ja": 2000, "zh": 2000}
        words = {"en": EN, "de": DE, "fr": FR, "ru": RU, "el": EL, "ja": JA, "zh": ZH}
        for lang, n in sizes.items():
            vocab = words[lang]
            weights = [1.0 / (i + 1) ** 0.8 for i in range(len(vocab))]
            sep = "" if lang in ("ja", "zh") else " "
            end = "。" if lang in ("ja", "zh") else "."
            pool = []
            while len(pool) < n:
                s = sep.join(rng.choices(vocab, weights, k=rng.randint(4, 22)))
                s = s[0].upper() + s[1:] + rng.choice([end, end, end, "?", ":", "!"])
                if clean(s):
                    pool.append(s)
            self.sentences[lang] = pool
        self.paths = []
        for _ in range(600):
            p = f"{rng.choice(DIRS)}/{rng.choice(STEMS)}{rng.choice(('', '_test', '_bench'))}"
            self.paths.append(p + rng.choice(EXTS))
        self.code = []
        for _ in range(3000):
            c = rng.choice(CODE).format(f=rng.choice(FUNCS), n=rng.randint(1, 4000),
                                        p=rng.choice(self.paths))
            if clean(c):
                self.code.append(c)

    def path(self, rng, absolute):
        p = rng.choice(self.paths)
        return f"{self.root}/{p}" if absolute else p

    def paragraph(self, rng, lang):
        pool = self.sentences[lang]
        sep = "" if lang in ("ja", "zh") else " "
        parts = [rng.choice(pool) for _ in range(rng.randint(1, 5))]
        if lang != "en" and rng.random() < 0.3:
            parts.append(rng.choice(self.sentences["en"]))
        r = rng.random()
        if r < 0.15:
            parts.insert(rng.randrange(len(parts) + 1),
                         f"`{self.path(rng, rng.random() < 0.3)}:{rng.randint(1, 900)}`")
        elif r < 0.22:
            parts.append(rng.choice(EMOJI))
        return sep.join(parts)

    def text(self, rng, target, lang):
        """About `target` bytes of text in `lang`: paragraphs, code, lists."""
        blocks, size = [], 0
        while size < target:
            r = rng.random()
            if r < 0.12 and target > 300:
                b = rng.choice(self.code)
            elif r < 0.18 and target > 200:
                b = "\n".join(f"- `{self.path(rng, False)}`: {rng.choice(self.sentences['en'])}"
                              for _ in range(rng.randint(2, 6)))
            else:
                b = self.paragraph(rng, lang)
            blocks.append(b)
            size += len(b.encode()) + 2
        return "\n\n".join(blocks)


# ----------------------------------------------------------------- sessions

def lognormal(rng, median, sigma, cap):
    return max(1, min(cap, int(median * math.exp(rng.gauss(0, sigma)))))


def session_visible(seed, k):
    """The number of visible messages of session k (its rng's first draw)."""
    rng = random.Random(f"{seed}-session-{k}")
    return lognormal(rng, VISIBLE_MEDIAN, VISIBLE_SIGMA, VISIBLE_MAX), rng


def uuid4(rng):
    h = "%032x" % rng.getrandbits(128)
    return f"{h[:8]}-{h[8:12]}-4{h[13:16]}-{'89ab'[int(h[16], 16) & 3]}{h[17:20]}-{h[20:32]}"


def dumps(record):
    return json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n"


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + f".{int(t * 1000) % 1000:03d}Z"


class Writer:
    """Builds one transcript file's records, with the envelope fields real
    agents write, and the shape counters."""

    def __init__(self, rng, root, session, t, sidechain=False, agent=None):
        self.rng, self.root, self.session, self.t = rng, root, session, t
        self.sidechain, self.agent = sidechain, agent
        self.parent = None
        self.lines = []
        self.size = 0
        self.kinds = {}
        self.visible = 0
        self.lengths = []

    def add(self, kind, record):
        self.t += self.rng.uniform(0.2, 40)
        line = dumps(record)
        self.lines.append(line)
        self.size += len(line.encode())
        self.kinds[kind] = self.kinds.get(kind, 0) + 1

    def envelope(self, kind):
        uuid = uuid4(self.rng)
        rec = {"parentUuid": self.parent, "isSidechain": self.sidechain,
               "userType": "external", "cwd": self.root, "sessionId": self.session,
               "version": "2.0.31", "gitBranch": "main"}
        if self.agent:
            rec["agentId"] = self.agent
        rec["type"] = kind
        self.parent = uuid
        return rec, uuid

    def user(self, content, meta=False, extra=None):
        rec, uuid = self.envelope("user")
        rec["message"] = {"role": "user", "content": content}
        if meta:
            rec["isMeta"] = True
        rec.update(extra or {})
        rec["uuid"] = uuid
        rec["timestamp"] = iso(self.t)
        return rec

    def assistant(self, part):
        rec, uuid = self.envelope("assistant")
        rec["message"] = {"id": "msg_" + "%024x" % self.rng.getrandbits(96),
                          "type": "message", "role": "assistant", "model": "model-large",
                          "content": [part], "stop_reason": None,
                          "usage": {"input_tokens": self.rng.randint(1, 9),
                                    "output_tokens": self.rng.randint(1, 900)}}
        rec["uuid"] = uuid
        rec["timestamp"] = iso(self.t)
        return rec

    def visible_text(self, text):
        # Side-chain turns are skipped by the import: counted as turns only.
        self.visible += 1
        if not self.sidechain:
            self.lengths.append(len(text.encode()))


def plant(rng, text, stats):
    """Inserts the planted terms at their rates, each at a block boundary."""
    adds = []
    if rng.random() < 1 / 20000:
        adds.append(RARE)
    if rng.random() < 1 / 20000:
        adds.append(SHORT_RARE)
    r = rng.random()
    if r < 0.0001:
        adds += [PAIR_A, PAIR_B]
    elif r < 0.1201:
        adds.append(PAIR_A)
    elif r < 0.2401:
        adds.append(PAIR_B)
    for forms, share in PLANTS:
        if rng.random() < share:
            adds.append(rng.choice(forms))
    for a in adds:
        stats[a] = stats.get(a, 0) + 1
        cut = [i for i in range(len(text)) if text[i] == " "] if len(text) < 400 else None
        if cut:
            i = rng.choice(cut)
        else:
            i = text.rfind(" ", 0, rng.randrange(len(text) + 1)) if text else -1
        if i < 0:
            text = text + " " + a
        else:
            text = text[:i] + " " + a + text[i:]
    return text


def pick_lang(rng):
    r = rng.random()
    for lang, share in LANGS:
        if r < share:
            return lang
        r -= share
    return "en"


def tool_output(rng, pools, lang):
    r = rng.random()
    if r < 0.4:
        return "\n".join(f"{pools.path(rng, True)}:{rng.randint(1, 900)}:"
                         f"{rng.choice(pools.sentences['en'])}"
                         for _ in range(rng.randint(1, 8)))
    if r < 0.7:
        return pools.text(rng, lognormal(rng, 100, 1.0, 8000), "en")
    return f"[{rng.randint(1, 300)}/{rng.randint(300, 600)}] Building CXX object " \
           f"{pools.path(rng, False)}.o" if rng.random() < 0.5 else "ok"


def tool_call(w, pools, lang, stats):
    """An assistant tool call, its progress records and its result."""
    rng = w.rng
    tool = rng.choice(TOOLS)
    tid = "toolu_" + "%022x" % rng.getrandbits(88)
    if tool == "Bash":
        inp = {"command": rng.choice(["cmake --build build -j2", "scripts/test",
                                      f"rg -n {rng.choice(FUNCS)} src", "git status",
                                      f"cat {pools.path(rng, False)}"]),
               "description": rng.choice(pools.sentences["en"])[:60]}
    elif tool in ("Read", "Write", "Edit"):
        inp = {"file_path": pools.path(rng, True)}
        if tool == "Edit":
            inp["old_string"] = rng.choice(pools.sentences["en"])
            inp["new_string"] = rng.choice(pools.sentences["en"])
    else:
        inp = {"pattern": rng.choice(FUNCS), "path": w.root}
    w.add("tool_use", w.assistant({"type": "tool_use", "id": tid, "name": tool, "input": inp}))
    if rng.random() < 0.35:
        rec, uuid = w.envelope("progress")
        rec.update({"data": {"type": "bash_progress", "output": "", "elapsedTimeSeconds":
                             rng.randint(1, 60)}, "toolUseID": tid, "parentToolUseID": tid,
                    "uuid": uuid, "timestamp": iso(w.t)})
        w.add("progress", rec)
    out = tool_output(rng, pools, lang)
    rec = w.user([{"tool_use_id": tid, "type": "tool_result", "content": out,
                   "is_error": rng.random() < 0.08}])
    if rng.random() < 0.3:
        rec["toolUseResult"] = {"stdout": out[:200], "stderr": "", "interrupted": False}
    w.add("tool_result", rec)


def assistant_turn(w, pools, lang, stats):
    rng = w.rng
    if rng.random() < THINKING_SHARE:
        w.add("thinking", w.assistant({"type": "thinking",
                                       "thinking": pools.text(rng, lognormal(rng, 120, 0.9, 4000), "en"),
                                       "signature": "%0120x" % rng.getrandbits(480)}))
    text = plant(rng, pools.text(rng, lognormal(rng, *ASSISTANT_LEN, TEXT_MAX), lang), stats)
    w.visible_text(text)
    w.add("assistant", w.assistant({"type": "text", "text": text}))


def user_turn(w, pools, lang, stats):
    rng = w.rng
    if rng.random() < SHORT_PROMPT_SHARE:
        text = rng.choice(SHORT_PROMPTS)
    else:
        text = pools.text(rng, lognormal(rng, *USER_LEN, TEXT_MAX), lang)
    text = plant(rng, text, stats)
    w.visible_text(text)
    if rng.random() < 0.1:
        w.add("user", w.user([{"type": "text", "text": text}]))
    else:
        w.add("user", w.user(text))


def side_records(w, pools):
    rng = w.rng
    r = rng.random()
    if r < 0.4:
        rec, uuid = w.envelope("system")
        rec.update({"subtype": "informational", "content": rng.choice(pools.sentences["en"]),
                    "isMeta": False, "level": "info", "uuid": uuid, "timestamp": iso(w.t)})
        w.add("system", rec)
    elif r < 0.7:
        mid = uuid4(rng)
        w.add("file-history-snapshot", {"type": "file-history-snapshot", "messageId": mid,
                                        "snapshot": {"messageId": mid, "trackedFileBackups": {},
                                                     "timestamp": iso(w.t)},
                                        "isSnapshotUpdate": False})
    elif r < 0.85:
        w.add("meta", w.user("Caveat: the messages below were generated by the user while "
                             "running local commands.", meta=True))
    else:
        w.add("summary", {"type": "summary", "summary": rng.choice(pools.sentences["en"]),
                          "leafUuid": uuid4(rng)})


def conversation(w, pools, visible_target, stats, cap):
    """User and assistant turns with tool calls between them until
    `visible_target` visible messages are written or the file reaches cap."""
    rng = w.rng
    lang = pick_lang(rng)
    while w.visible < visible_target and w.size < cap:
        if rng.random() < 0.08:
            lang = pick_lang(rng)
        if rng.random() < 0.06:
            side_records(w, pools)
        user_turn(w, pools, lang, stats)
        steps = rng.choice((1, 1, 1, 2, 2, 3))
        for s in range(steps):
            if w.visible >= visible_target or w.size >= cap:
                break
            for _ in range(rng.choice(TOOL_CALLS)):
                tool_call(w, pools, lang, stats)
            assistant_turn(w, pools, lang, stats)


def session_start(k):
    base = 1735689600  # 2025-01-01
    return base + k * 86400 / SESSIONS_PER_DAY


def make_session(args):
    """Writes session k (and its sub-agent files); returns its manifest row."""
    seed, k, root, out, cap = args
    pools = POOLS
    visible_target, rng = session_visible(seed, k)
    session = uuid4(rng)
    stats = {}
    w = Writer(rng, root, session, session_start(k))
    conversation(w, pools, visible_target, stats, cap)
    files = [(f"{session}.jsonl", w)]
    if rng.random() < 0.3:
        for _ in range(rng.randint(1, 3)):
            agent = "%07x" % rng.getrandbits(28)
            a = Writer(rng, root, session, w.t, sidechain=True, agent=agent)
            conversation(a, pools, rng.randint(3, 40), {}, cap)
            files.append((f"{session}/subagents/agent-{agent}.jsonl", a))
    row = {"session": session, "files": [], "bytes": 0, "visible": w.visible,
           "kinds": {}, "plants": stats, "lengths": w.lengths}
    for name, writer in files:
        path = os.path.join(out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = "".join(writer.lines).encode()
        assert len(data) <= LIMIT, (name, len(data))
        with open(path, "wb") as f:
            f.write(data)
        row["files"].append(name)
        row["bytes"] += len(data)
        for kind, n in writer.kinds.items():
            key = kind if not writer.sidechain else "sidechain " + kind
            row["kinds"][key] = row["kinds"].get(key, 0) + n
    return row


def kind_of(record):
    """The Writer's name for the kind of a written record."""
    t = record.get("type")
    if t not in ("user", "assistant"):
        return t
    if record.get("isMeta"):
        return "meta"
    c = record["message"]["content"]
    if isinstance(c, list) and c and c[0].get("type") not in ("text", None):
        return c[0]["type"]
    return t


def row_from_files(seed, k, out):
    """The manifest row of session k read back from its files (a resumed
    generation), or None when its main file is missing or cut short."""
    visible_target, rng = session_visible(seed, k)
    session = uuid4(rng)
    main = f"{session}.jsonl"
    names = [main]
    sub = os.path.join(out, session, "subagents")
    if os.path.isdir(sub):
        names += [f"{session}/subagents/{n}" for n in sorted(os.listdir(sub))]
    row = {"session": session, "files": names, "bytes": 0, "visible": 0, "kinds": {},
           "plants": {}, "lengths": []}
    for name in names:
        try:
            with open(os.path.join(out, name), "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return None
        if not data.endswith(b"\n"):
            return None
        row["bytes"] += len(data)
        for line in data.decode().splitlines():
            r = json.loads(line)
            kind = kind_of(r)
            key = ("sidechain " if r.get("isSidechain") else "") + kind
            row["kinds"][key] = row["kinds"].get(key, 0) + 1
            if name == main and kind in ("user", "assistant"):
                c = r["message"]["content"]
                text = c if isinstance(c, str) else "\n".join(p["text"] for p in c)
                row["visible"] += 1
                row["lengths"].append(len(text.encode()))
                groups = [(RARE,), (SHORT_RARE,), (PAIR_A,), (PAIR_B,)] + [
                    f for f, _ in PLANTS]
                for forms in groups:
                    for a in sorted(forms, key=len, reverse=True):
                        if a in text:
                            row["plants"][a] = row["plants"].get(a, 0) + 1
                            break
    return row if row["visible"] == visible_target else None


def resume_session(args):
    """Reads session k back (k >= 0) or makes it again (k < 0: -1 - k)."""
    seed, k, root, out, cap = args
    if k >= 0:
        row = row_from_files(seed, k, out)
        if row is not None:
            return row
    return make_session((seed, k if k >= 0 else -1 - k, root, out, cap))


POOLS = None


def init_pools(seed, root):
    global POOLS
    POOLS = Pools(seed, root)


# ------------------------------------------------------------------- shape

def percentiles(values, ps=(10, 25, 50, 75, 90, 99, 99.9)):
    s = sorted(values)
    if not s:
        return {}
    return {str(p): s[min(len(s) - 1, int(p / 100 * len(s)))] for p in ps}


def shape(rows, sample):
    kinds, plants = {}, {}
    for r in rows:
        for k, n in r["kinds"].items():
            kinds[k] = kinds.get(k, 0) + n
        for k, n in r["plants"].items():
            plants[k] = plants.get(k, 0) + n
    visible = sum(r["visible"] for r in rows)
    size = sum(r["bytes"] for r in rows)
    per_session = [r["visible"] for r in rows]
    file_sizes = [r["bytes"] for r in rows]
    return {"sessions": len(rows), "files": sum(len(r["files"]) for r in rows),
            "visible": visible, "bytes": size,
            "bytes_per_visible": size / max(1, visible),
            "records": kinds, "plants": plants,
            "visible_text_bytes": percentiles(sample),
            "visible_text_mean": sum(sample) / max(1, len(sample)),
            "visible_per_session": percentiles(per_session),
            "session_bytes": percentiles(file_sizes),
            "largest_session_bytes": max(file_sizes) if file_sizes else 0}


# ----------------------------------------------------------------- commands

def generate(args):
    out = os.path.abspath(args.out)
    root = os.path.abspath(args.root)
    os.makedirs(root, exist_ok=True)
    os.makedirs(out, exist_ok=True)
    manifest_path = os.path.join(out, "manifest.json")
    if os.path.exists(manifest_path):
        raise SystemExit(f"{out} already holds a corpus (manifest.json); use another --out")
    if os.listdir(out) and not args.resume:
        raise SystemExit(f"{out} is not empty: --resume goes on with a generation that "
                         "stopped, or use another --out")
    # The session count for N messages, from the sessions' first draws.
    total, count = 0, 0
    while total < args.messages:
        n, _ = session_visible(args.seed, count)
        total += min(n, VISIBLE_MAX)
        count += 1
    t0 = time.time()
    jobs = [(args.seed, k, root, out, FILE_CAP) for k in range(count)]
    work = make_session
    if args.resume:
        # Sessions are written out of order by a few at most: the last ones
        # found on disk are made again (the same bytes), the rest read back.
        work = resume_session
        have = 0
        while have < count and row_from_files(args.seed, have, out) is not None:
            have += 1
        have = max(0, have - 4 * args.jobs * 4)
        jobs = [(a, k, r, o, c) if k < have else (a, -1 - k, r, o, c)
                for a, k, r, o, c in jobs]
        print(f"resuming: {have} sessions read back", file=sys.stderr, flush=True)
    rows, sample = [], []
    srng = random.Random(args.seed)
    done_visible = 0
    with multiprocessing.Pool(args.jobs, initializer=init_pools,
                              initargs=(args.seed, root)) as pool:
        for row in pool.imap(work, jobs, chunksize=4):
            lengths = row.pop("lengths")
            sample += srng.sample(lengths, min(len(lengths), 50))
            rows.append(row)
            done_visible += row["visible"]
            if len(rows) % 200 == 0:
                print(f"{len(rows)}/{count} sessions, {done_visible} messages, "
                      f"{time.time() - t0:.0f} s", file=sys.stderr, flush=True)
    manifest = {"seed": args.seed, "root": root, "messages_asked": args.messages,
                "cumulative": [], "sessions": rows, "shape": shape(rows, sample),
                "seconds": time.time() - t0}
    c = 0
    for r in rows:
        c += r["visible"]
        manifest["cumulative"].append(c)
    with open(manifest_path, "w") as f:
        json.dump(manifest, f)
    print(json.dumps(manifest["shape"], ensure_ascii=False, indent=1))
    print(f"{count} sessions, {manifest['shape']['visible']} visible messages, "
          f"{manifest['shape']['bytes'] / 1e9:.2f} GB in {time.time() - t0:.0f} s")


def snapshot(args):
    """One session file just under 16 MiB, for the first-import figure."""
    root = os.path.abspath(args.root)
    os.makedirs(root, exist_ok=True)
    init_pools(args.seed, root)
    rng = random.Random(f"{args.seed}-snapshot")
    w = Writer(rng, root, uuid4(rng), session_start(0))
    conversation(w, POOLS, 10 ** 9, {}, LIMIT - 64 * 1024)
    data = "".join(w.lines).encode()
    while len(data) > LIMIT:
        w.lines.pop()
        data = "".join(w.lines).encode()
    with open(args.snapshot, "wb") as f:
        f.write(data)
    print(json.dumps({"path": os.path.abspath(args.snapshot), "bytes": len(data),
                      "lines": len(w.lines), "session": w.session,
                      "visible": w.visible, "records": w.kinds}))


def load_manifest(corpus):
    with open(os.path.join(corpus, "manifest.json")) as f:
        return json.load(f)


def first_sessions(manifest, messages):
    """The number of leading sessions that hold at least `messages`."""
    for i, c in enumerate(manifest["cumulative"]):
        if c >= messages:
            return i + 1
    raise SystemExit(f"the corpus holds only {manifest['cumulative'][-1]} messages")


def view(args):
    corpus = os.path.abspath(args.corpus)
    manifest = load_manifest(corpus)
    skip = first_sessions(manifest, args.after) if args.after else 0
    before = manifest["cumulative"][skip - 1] if skip else 0
    n = first_sessions(manifest, before + args.messages)
    out = os.path.abspath(args.out)
    if os.path.exists(out):
        raise SystemExit(f"{out} exists")
    for row in manifest["sessions"][skip:n]:
        for name in row["files"]:
            dst = os.path.join(out, name)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            os.link(os.path.join(corpus, name), dst)
    rows = manifest["sessions"][skip:n]
    sub = dict(manifest, sessions=rows,
               cumulative=[c - before for c in manifest["cumulative"][skip:n]],
               shape=shape(rows, []), view_of=corpus, sessions_skipped=skip)
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(sub, f)
    print(f"{out}: {n - skip} sessions, {sub['cumulative'][-1]} visible messages "
          f"(hard links into {corpus}, after its first {skip} sessions)")


def stats(args):
    """Measures the shape by reading the files (as the import would see them)."""
    corpus = os.path.abspath(args.corpus)
    manifest = load_manifest(corpus)
    kinds, lengths, langs = {}, [], {}
    visible, size = 0, 0
    rng = random.Random(1)
    rows = manifest["sessions"]
    if args.sample and len(rows) > args.sample:
        rows = rng.sample(rows, args.sample)
    for row in rows:
        for name in row["files"]:
            with open(os.path.join(corpus, name), encoding="utf-8") as f:
                for line in f:
                    size += len(line.encode())
                    r = json.loads(line)
                    t = r.get("type")
                    c = (r.get("message") or {}).get("content")
                    k = t
                    if isinstance(c, list):
                        k = f"{t}:{','.join(p.get('type', '?') for p in c)}"
                    if r.get("isSidechain") or r.get("isMeta"):
                        k += " (flagged)"
                        kinds[k] = kinds.get(k, 0) + 1
                        continue
                    kinds[k] = kinds.get(k, 0) + 1
                    if t in ("user", "assistant"):
                        text = c if isinstance(c, str) else "\n".join(
                            p["text"] for p in c if p.get("type") == "text")
                        if text:
                            visible += 1
                            lengths.append(len(text.encode()))
                            script = "ascii" if text.isascii() else "non-ascii"
                            langs[script] = langs.get(script, 0) + 1
    print(json.dumps({"sessions_read": len(rows), "bytes": size, "visible": visible,
                      "bytes_per_visible": size / max(1, visible), "records": kinds,
                      "visible_text_bytes": percentiles(lengths),
                      "visible_text_mean": sum(lengths) / max(1, len(lengths)),
                      "texts": langs}, ensure_ascii=False, indent=1))


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("view", "stats"):
        mode = sys.argv.pop(1)
    else:
        mode = "generate"
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", help="corpus folder to write (generate), or view folder")
    ap.add_argument("--messages", type=int, default=100000,
                    help="visible messages (the corpus ends with the session that reaches it)")
    ap.add_argument("--seed", type=int, default=DEFAULT_SEED)
    ap.add_argument("--root", default=DEFAULT_ROOT,
                    help="the project root every record is written in (created if missing)")
    ap.add_argument("--snapshot", help="write one 16 MiB session file here instead")
    ap.add_argument("--jobs", type=int, default=2, help="generating processes")
    ap.add_argument("--resume", action="store_true",
                    help="go on with a generation that stopped (same --messages and --seed)")
    ap.add_argument("--corpus", help="corpus folder (view, stats)")
    ap.add_argument("--after", type=int, default=0,
                    help="view: skip the first sessions holding this many messages")
    ap.add_argument("--sample", type=int, default=0, help="stats: read this many sessions")
    args = ap.parse_args()
    if mode == "view":
        if not (args.corpus and args.out):
            ap.error("view needs --corpus and --out")
        view(args)
    elif mode == "stats":
        if not args.corpus:
            ap.error("stats needs --corpus")
        stats(args)
    elif args.snapshot:
        snapshot(args)
    else:
        if not args.out:
            ap.error("--out is required")
        generate(args)


if __name__ == "__main__":
    main()
