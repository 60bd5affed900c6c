"""Agents' side requests: the small requests coding agents and editor chats
send beside their main turns (a topic check on each new user message, a
session or chat title, a one-line commit message for a diff, a brief summary
of a short conversation, a rewording of given text), the compaction of a long
session, and requests of real work that use the same words.

Each request is written in the shape an agent sends it: a chat request with
the instruction in the system message or in the last user message, a
Responses request with the instruction in `instructions`, or a Messages
request with it in `system`, as Claude Code sends its own. bodies() returns
(category, label, reason, body); build_requests.py splits them into the
tuning and held-out parts by a hash of the body. Labelled by the rule of the
other sets: "local" when a ~7B local model answers as well as the remote one;
a request that does not fit a local context whole is "remote".
"""

import json

# ---- what the side requests carry ----

# A user's message to a coding agent: what a topic check or a session title reads.
USER_MESSAGES = [
    "the login page throws a 500 when the email has a plus sign in it, can you fix that",
    "refactor the payment service so the retry logic lives in one place",
    "add dark mode to the settings screen and remember the choice in localStorage",
    "why does `cargo build` take four minutes on CI but 40 seconds locally?",
    "write tests for the csv exporter, especially the date columns",
    "ok now the docker setup: the image is 2GB and I want it under 300MB",
    "can you explain how the websocket reconnect works in src/net/client.ts",
    "migrate the users table from mysql to postgres without downtime",
    "thanks, that fixed it. next: the search box should debounce input by 300ms",
    "rename getUserData to fetchUserProfile everywhere and update the imports",
    "the nightly job that sends invoices ran twice last night, find out why",
    "set up eslint and prettier for this repo with the airbnb config",
    "Bitte füge eine Pagination zur Bestellliste hinzu, 20 Einträge pro Seite",
    "corrige le bug d'affichage des dates dans le tableau de bord",
    "给订单接口加上分页，每页二十条",
    "ログイン画面に入力チェックを追加して",
    "upgrade next.js from 13 to 14 and fix whatever breaks",
    "the worker's memory grows by 50MB an hour, find the leak",
    "hmm, forget that for now. the e2e test in checkout.e2e.ts is flaky, look at it",
    "add a --verbose flag to the cli that prints every http request it makes",
    "make the sidebar collapsible on mobile",
    "document the public API of the billing module in the README",
    "our GraphQL resolver for orders does N+1 queries, batch them with dataloader",
    "port scripts/deploy.sh to a Makefile with the same targets",
]

# Short conversations between a user and a coding assistant.
TRANSCRIPTS = [
    [("user", "the login page throws a 500 when the email has a plus sign in it"),
     ("assistant", "The handler builds the lookup URL without encoding the address, so `+` arrives as a space. "
                   "Encode it with `encodeURIComponent(email)` in `src/api/auth.ts` before the request."),
     ("user", "that worked, thanks. can you add a test for it?"),
     ("assistant", "Added `it('accepts plus addressing')` to `auth.test.ts`; it posts `a+b@example.com` and expects "
                   "a 200.")],
    [("user", "how do I make the sidebar collapsible on mobile? it's a flex column in Layout.tsx"),
     ("assistant", "Keep an `open` state in `Layout`, hide the sidebar below 768px with a media query unless `open` "
                   "is set, and add a menu button in the header that toggles it.")],
    [("user", "our docker image is 2GB, the Dockerfile starts FROM python:3.12 and copies the whole repo"),
     ("assistant", "Use `python:3.12-slim`, a multi-stage build that installs the wheels in a builder stage, and a "
                   "`.dockerignore` for `.git`, `node_modules` and the test data. That usually lands near 200MB."),
     ("user", "the slim image lacks libpq though"),
     ("assistant", "Install `libpq5` in the final stage with `apt-get install --no-install-recommends libpq5` and "
                   "keep `libpq-dev` in the builder only.")],
    [("user", "rename getUserData to fetchUserProfile everywhere"),
     ("assistant", "Renamed in 14 files: the export in `src/api/users.ts`, its imports, the mocks in "
                   "`__mocks__/users.ts` and two storybook stories. `npm run typecheck` passes."),
     ("user", "also the docs mention the old name"),
     ("assistant", "Updated `docs/api.md` and the changelog entry.")],
    [("user", "the nightly invoice job ran twice last night"),
     ("assistant", "Both pods of the worker deployment run the cron schedule. Either move the job to a Kubernetes "
                   "CronJob or take a Postgres advisory lock at the start of the run so the second one exits."),
     ("user", "let's do the advisory lock"),
     ("assistant", "Done: `run_invoices()` now calls `pg_try_advisory_lock(4711)` and returns when it gets false.")],
    [("user", "set up eslint and prettier with the airbnb config"),
     ("assistant", "Installed `eslint-config-airbnb-typescript` and `prettier`, added `.eslintrc.cjs` extending "
                   "airbnb and prettier, and a `lint` script. 37 warnings remain, mostly `import/prefer-default-export`."),
     ("user", "turn that rule off")],
    [("user", "why does cargo build take four minutes on CI but 40 seconds locally"),
     ("assistant", "CI starts from an empty `target/` every run. Cache `~/.cargo/registry` and `target/` keyed on "
                   "`Cargo.lock`, or use `Swatinem/rust-cache`."),
     ("user", "with the cache it's down to 70 seconds")],
    [("user", "the worker's memory grows by 50MB an hour"),
     ("assistant", "The LRU in `cache.py` is created per request, so each request keeps its own copy alive through "
                   "the closure in `handlers.py`. Create it once at module level."),
     ("user", "memory is flat now")],
    [("user", "add a --verbose flag to the cli"),
     ("assistant", "Added `--verbose` to the argument parser; when set, the HTTP session logs each request's method, "
                   "URL and status at INFO."),
     ("user", "can it also print the timing?"),
     ("assistant", "It now prints the elapsed milliseconds after the status.")],
    [("user", "document the public API of the billing module"),
     ("assistant", "Wrote a section in the README for `create_invoice`, `void_invoice` and `refund`, with their "
                   "arguments, errors and one example each.")],
    [("user", "Bitte füge eine Pagination zur Bestellliste hinzu"),
     ("assistant", "Die Liste lädt jetzt 20 Bestellungen pro Seite über `?page=` und zeigt unten Vor- und "
                   "Zurück-Knöpfe.")],
    [("user", "the e2e test in checkout.e2e.ts is flaky"),
     ("assistant", "It clicks 'Pay' before the Stripe iframe has loaded. Waiting for the iframe's `load` event "
                   "before the click makes 50 runs in a row pass.")],
]


def transcript_text(turns, style):
    """A conversation as agents paste it into one message."""
    if style == 0:
        return "\n\n".join("# %s\n%s" % (role.upper(), text) for role, text in turns)
    if style == 1:
        return "\n\n".join("%s: %s" % ("User" if role == "user" else "Assistant", text) for role, text in turns)
    return "\n".join("<%s>%s</%s>" % (role, text, role) for role, text in turns)


DIFFS = [
    "diff --git a/src/api/auth.ts b/src/api/auth.ts\nindex 3f2a1c0..8be91d2 100644\n--- a/src/api/auth.ts\n"
    "+++ b/src/api/auth.ts\n@@ -12,7 +12,7 @@ export async function lookupUser(email: string) {\n"
    "-  const res = await fetch(`${BASE}/users?email=${email}`);\n"
    "+  const res = await fetch(`${BASE}/users?email=${encodeURIComponent(email)}`);\n"
    "   if (!res.ok) throw new Error(`lookup failed: ${res.status}`);\n   return res.json();\n }\n",
    "diff --git a/Dockerfile b/Dockerfile\nindex 1c2d3e4..5f6a7b8 100644\n--- a/Dockerfile\n+++ b/Dockerfile\n"
    "@@ -1,5 +1,12 @@\n-FROM python:3.12\n+FROM python:3.12-slim AS builder\n WORKDIR /app\n-COPY . .\n"
    "-RUN pip install -r requirements.txt\n+COPY requirements.txt .\n+RUN pip wheel -r requirements.txt -w /wheels\n"
    "+\n+FROM python:3.12-slim\n+RUN apt-get update && apt-get install -y --no-install-recommends libpq5 && rm -rf "
    "/var/lib/apt/lists/*\n+COPY --from=builder /wheels /wheels\n+RUN pip install /wheels/* && rm -rf /wheels\n"
    "+COPY app/ app/\n CMD [\"gunicorn\", \"app:app\"]\n",
    "diff --git a/jobs/invoices.py b/jobs/invoices.py\nindex 9a8b7c6..d5e4f3a 100644\n--- a/jobs/invoices.py\n"
    "+++ b/jobs/invoices.py\n@@ -1,9 +1,14 @@\n from db import connect\n+\n+LOCK_ID = 4711\n \n \n def "
    "run_invoices():\n     conn = connect()\n+    with conn.cursor() as cur:\n+        cur.execute(\"SELECT "
    "pg_try_advisory_lock(%s)\", (LOCK_ID,))\n+        if not cur.fetchone()[0]:\n+            return 0\n     "
    "sent = 0\n     for invoice in due_invoices(conn):\n         send(invoice)\n",
    "diff --git a/.eslintrc.cjs b/.eslintrc.cjs\nnew file mode 100644\nindex 0000000..b1c2d3e\n--- /dev/null\n"
    "+++ b/.eslintrc.cjs\n@@ -0,0 +1,9 @@\n+module.exports = {\n+  root: true,\n+  extends: ['airbnb', "
    "'airbnb-typescript', 'prettier'],\n+  parserOptions: { project: './tsconfig.json' },\n+  rules: {\n+    "
    "'import/prefer-default-export': 'off',\n+  },\n+};\ndiff --git a/package.json b/package.json\n--- "
    "a/package.json\n+++ b/package.json\n@@ -7,6 +7,7 @@\n     \"build\": \"vite build\",\n+    \"lint\": "
    "\"eslint src --ext .ts,.tsx\",\n     \"test\": \"vitest run\"\n",
    "diff --git a/src/cli.py b/src/cli.py\nindex 0a1b2c3..4d5e6f7 100644\n--- a/src/cli.py\n+++ b/src/cli.py\n"
    "@@ -20,6 +20,8 @@ def parser():\n     p = argparse.ArgumentParser(prog=\"shipit\")\n     "
    "p.add_argument(\"target\")\n+    p.add_argument(\"--verbose\", action=\"store_true\",\n+                   "
    "help=\"log every HTTP request\")\n     return p\n@@ -41,4 +43,6 @@ def main(argv=None):\n     args = "
    "parser().parse_args(argv)\n+    if args.verbose:\n+        logging.getLogger(\"shipit.http\").setLevel(logging.INFO)\n"
    "     return run(args.target)\n",
    "diff --git a/src/components/Layout.tsx b/src/components/Layout.tsx\nindex 77aa001..88bb002 100644\n"
    "--- a/src/components/Layout.tsx\n+++ b/src/components/Layout.tsx\n@@ -3,10 +3,16 @@ import { Sidebar } from "
    "'./Sidebar';\n \n export function Layout({ children }: Props) {\n+  const [open, setOpen] = useState(false);\n"
    "   return (\n     <div className=\"layout\">\n-      <Sidebar />\n+      <button className=\"menu\" "
    "onClick={() => setOpen(!open)} aria-label=\"Menu\" />\n+      <Sidebar className={open ? 'open' : ''} />\n"
    "       <main>{children}</main>\n     </div>\n   );\n }\n",
    "diff --git a/README.md b/README.md\nindex 1111111..2222222 100644\n--- a/README.md\n+++ b/README.md\n"
    "@@ -40,3 +40,21 @@ pip install billing\n+## API\n+\n+### create_invoice(customer_id, lines, due=None)\n+\n"
    "+Creates a draft invoice. Raises `UnknownCustomer` when the customer does not exist.\n+\n"
    "+### void_invoice(invoice_id)\n+\n+Voids an open invoice; a paid invoice raises `AlreadyPaid`.\n+\n"
    "+### refund(invoice_id, amount=None)\n+\n+Refunds all or part of a paid invoice.\n",
    "diff --git a/src/hooks/useSearch.ts b/src/hooks/useSearch.ts\nindex 5c5c5c5..6d6d6d6 100644\n"
    "--- a/src/hooks/useSearch.ts\n+++ b/src/hooks/useSearch.ts\n@@ -1,8 +1,10 @@\n import { useEffect, useState } "
    "from 'react';\n+import { useDebounce } from './useDebounce';\n \n export function useSearch(query: string) {\n"
    "   const [results, setResults] = useState<Item[]>([]);\n+  const debounced = useDebounce(query, 300);\n"
    "   useEffect(() => {\n-    search(query).then(setResults);\n-  }, [query]);\n+    search(debounced).then(setResults);"
    "\n+  }, [debounced]);\n   return results;\n }\n",
    "diff --git a/.github/workflows/ci.yml b/.github/workflows/ci.yml\nindex aaaa111..bbbb222 100644\n"
    "--- a/.github/workflows/ci.yml\n+++ b/.github/workflows/ci.yml\n@@ -14,6 +14,7 @@ jobs:\n       - uses: "
    "actions/checkout@v4\n       - uses: dtolnay/rust-toolchain@stable\n+      - uses: Swatinem/rust-cache@v2\n"
    "       - run: cargo build --locked\n       - run: cargo test --locked\n",
    "diff --git a/app/cache.py b/app/cache.py\nindex 3131313..4242424 100644\n--- a/app/cache.py\n+++ b/app/cache.py\n"
    "@@ -1,6 +1,9 @@\n from functools import lru_cache\n \n-def make_cache():\n-    return lru_cache(maxsize=1024)\n"
    "+_CACHE = {}\n+\n+\n+def cached(key, compute):\n+    if key not in _CACHE:\n+        _CACHE[key] = compute()\n"
    "+    return _CACHE[key]\n",
]


def big_diff():
    """A diff over a local model's context: a vendored file added whole."""
    lines = ["diff --git a/vendor/countries.json b/vendor/countries.json", "new file mode 100644",
             "--- /dev/null", "+++ b/vendor/countries.json", "@@ -0,0 +1,900 @@"]
    for i in range(900):
        lines.append('+  {"code": "C%03d", "name": "Country %d", "currency": "CUR%d", "calling_code": "+%d"},'
                     % (i, i, i % 50, 100 + i))
    return "\n".join(lines) + "\n"


# Prompts an editor agent is asked to improve before it sends them.
PROMPTS = [
    "make the login page look better",
    "fix the tests",
    "add caching to the api, it's slow",
    "write docs for the billing stuff",
    "clean up the docker file",
    "the search is broken on mobile pls fix",
]

# Texts a user hands over for rewording.
TEXTS = [
    "hey team, the deploy is gonna be late cause QA found stuff, will update when we know more",
    "This release fixes the bug where exports were empty and makes the dashboard load faster, also some other "
    "small things were changed.",
    "We regret to inform you that your request for a refund cannot be processed at this point in time due to the "
    "fact that the item was used.",
    "pls review my PR when u get a chance its the one about the invoices, kinda urgent",
    "Our app now support dark mode, and you can find it in settings, its also remember your choice.",
    "Meeting moved to thursday 3pm, bring the numbers for Q3 and the hiring plan if you have them ready by then.",
]

# ---- the instructions, as different agents word them ----

TOPIC_SYSTEMS = [
    "Analyze if this message indicates a new conversation topic. When it does, extract a 2-3 word title for the "
    "new topic.\nReply with JSON only, of the form {\"isNewTopic\": boolean, \"title\": string | null}; no other "
    "text.",
    "Decide whether the user's latest message changes the topic of the coding session. Answer with one JSON object "
    "{\"new_topic\": true or false, \"title\": a 2-3 word label or null} and nothing else.",
]

TOPIC_INSTRUCTIONS = (
    "Check if the message below starts a new topic compared with the conversation so far. Output JSON "
    "{\"isNewTopic\": bool, \"title\": str|null}, where the title is 2-3 words."
)

SESSION_TITLE_SYSTEM = (
    "Summarize this coding conversation in under 50 characters.\nCapture the main task, the key files and where it "
    "stands. Reply with the line only, without quotes."
)

TITLE_REQUEST = "Please write a 5-10 word title the following conversation:\n\n"

CHAT_TITLE_TAIL = (
    "\n\nGiven the conversation above, please reply with a title for the chat that is 3-4 words in length. Every "
    "word should come from the chat itself; no extra text and no ending punctuation."
)

NAMING_SYSTEM = (
    "You are naming a coding session so the user can pick it out of a long list of sessions later. Read the "
    "user's message in <session> and reply with a title of at most six words in sentence case that names the "
    "task, not the tools. Do not add quotes or a trailing period."
)

TITLE_INSTRUCTIONS = [
    "Write a short title (no more than 6 words) for the conversation the user starts below. Reply with the title "
    "only.",
    "You generate titles for chat threads. Given the user's first message, reply with a title of at most 50 "
    "characters in the user's language. Output only the title.",
]

COMMIT_SYSTEM = (
    "You are an expert software engineer that generates concise, one-line Git commit messages based on the "
    "provided diffs.\nReview the diffs below and write one commit message in the imperative mood, at most 72 "
    "characters, with a type prefix such as fix:, feat: or chore:. Reply with the commit message only."
)

COMMIT_USER = (
    "Write a commit message for the staged changes below. Use the conventional commits style: a subject line under "
    "72 characters and, only when needed, a short body.\n\n```diff\n%s```"
)

COMMIT_INSTRUCTIONS = (
    "Generate a Git commit message for the diff the user sends: a subject line of at most 72 characters in the "
    "imperative mood, then a blank line and a short body if the change needs one. Output only the message."
)

SUMMARY_SYSTEM = (
    "*Briefly* summarize this partial conversation about programming.\nGive less detail on the older parts and "
    "more on the latest messages. Write as the user speaking to the assistant (\"I asked you to ...\"), and keep "
    "the names of functions, files and libraries."
)

SUMMARY_INSTRUCTIONS = (
    "Write a brief summary of the conversation below for the assistant's memory: the goal, what was decided and "
    "what is still open. At most 120 words, plain text."
)

SUMMARY_LAST = "Summarize our conversation so far in three short bullet points."

ENHANCE_USER = (
    "Improve the following prompt so a coding assistant understands it better: more specific, with the expected "
    "result. Reply with the improved prompt only, without explanations or quotes.\n\n%s"
)

REWORD_USER = "Rewrite the text below so it is clearer and more concise. Keep the meaning and the tone. Return only " \
              "the rewritten text.\n\n%s"

REWORD_INSTRUCTIONS = (
    "Rephrase the user's text so it reads clearly and politely. Keep the meaning, fix spelling and grammar, and "
    "return only the rephrased text."
)

PROOFREAD_SYSTEM = (
    "You are a writing assistant. Proofread the text the user sends: fix spelling, grammar and punctuation and "
    "return the corrected text only, with no comments."
)

COMPACTION = (
    "You are performing a CONTEXT CHECKPOINT COMPACTION. Create a handoff summary for another LLM that will resume "
    "the task.\n\nInclude: the user's goal and constraints, what has been done (files changed, commands run and "
    "their results), decisions and the reasons for them, what remains, and anything the next model must not "
    "repeat. Be concise but complete."
)

AGENT_INSTRUCTIONS = (
    "You are a coding agent running in the user's terminal. You can read and edit files in the workspace and run "
    "shell commands through the tools you are given. Keep going until the user's task is resolved before you end "
    "your turn. Prefer small, reviewable changes; run the project's tests when they exist; never commit unless the "
    "user asks. When you are done, explain what you changed in a few lines.\n\n" +
    "\n".join("- Guideline %d: follow the repository's conventions for naming, formatting and error handling in "
              "every file you touch, and read the surrounding code before you change it." % i for i in range(1, 30))
)

# ---- requests of real work in the same words (no tools, fit the budget) ----

WORK = [
    ("Rewrite this function to use async/await instead of callbacks:\n```js\nfunction load(id, cb) {\n  db.get(id, "
     "(err, row) => {\n    if (err) return cb(err);\n    cache.set(id, row, () => cb(null, row));\n  });\n}\n```",
     "coding: rewrite code"),
    ("Summarize the architecture of our monorepo and propose how to split the billing code into its own service",
     "design"),
    ("write a commit-msg hook that rejects commit messages without a JIRA key, and wire it into husky",
     "coding: a hook that reads commit messages"),
    ("Review this diff and tell me what could break before I commit it:\n```diff\n" + DIFFS[2] + "```",
     "review of a diff"),
    ("Write a script that builds release notes from the commit messages since the last tag, grouped by type",
     "coding: a script over commit messages"),
    ("Summarize why the integration tests fail, from this log:\n\n2024-06-11T08:14:02Z INFO  starting api on :8080\n"
     "2024-06-11T08:14:03Z ERROR failed to connect to postgres: dial tcp 10.0.3.12:5432: i/o timeout\n"
     "2024-06-11T08:14:03Z FATAL shutting down\n2024-06-11T08:14:04Z ERROR test_orders: connection refused\n"
     "2024-06-11T08:14:04Z ERROR test_invoices: connection refused\n", "debugging from a pasted log"),
    ("rewrite the auth module in TypeScript with strict types and keep the public functions as they are",
     "coding: rewrite a module"),
    ("Explain what this diff changes and whether it is safe to deploy on a Friday:\n```diff\n" + DIFFS[1] + "```",
     "review of a diff"),
    ("Improve the performance of this query, it takes 9 seconds on 2M rows:\n```sql\nSELECT c.name, SUM(o.total) "
     "FROM customers c JOIN orders o ON o.customer_id = c.id WHERE o.created_at > now() - interval '30 days' "
     "GROUP BY c.name ORDER BY 2 DESC;\n```", "coding: query tuning"),
    ("Give every page of the docs site a better title and restructure the navigation for v2: getting started, "
     "guides, API reference, migration from v1", "documentation work"),
    ("how do I generate a changelog from commit messages with conventional-changelog and publish it in our CI "
     "pipeline for every tag?", "CI work"),
    ("Summarize the trade-offs between event sourcing and CRUD for our billing system and recommend one", "design"),
]


# ---- bodies ----

def chat(model, messages, **extra):
    body = {"model": model, "messages": messages}
    body.update(extra)
    return body


def responses(model, instructions, input_, **extra):
    body = {"model": model, "instructions": instructions, "input": input_}
    body.update(extra)
    return body


def messages_body(model, system, turns, **extra):
    """A Messages API body as Claude Code sends it: the system prompt as text
    blocks after the agent's own line, the turns' texts as blocks."""
    body = {"model": model, "max_tokens": extra.pop("max_tokens", 32000),
            "system": [{"type": "text", "text": CLAUDE_CODE_LINE},
                       {"type": "text", "text": system, "cache_control": {"type": "ephemeral"}}],
            "messages": [{"role": role, "content": [{"type": "text", "text": text}]} for role, text in turns],
            "metadata": {"user_id": "user_5f1c_account__session_0b7e"}}
    body.update(extra)
    return body


CLAUDE_CODE_LINE = "You are Claude Code, Anthropic's official CLI for Claude."

# The tools of a Claude Code agent turn, as function schemas.
AGENT_TOOLS = [{"name": name, "description": "The %s tool." % name,
                "input_schema": {"type": "object", "properties": {"arg": {"type": "string"}}}}
               for name in ("Bash", "Glob", "Grep", "Read", "Edit", "Write", "NotebookEdit", "WebFetch",
                            "TodoWrite", "WebSearch", "BashOutput", "KillShell", "Task")]


def messages_history(turns):
    """A long Claude Code session as Messages turns: tool_use and tool_result blocks."""
    out = []
    for t in range(turns):
        out.append({"role": "user", "content": [{"type": "text", "text": USER_MESSAGES[t % len(USER_MESSAGES)]}]})
        out.append({"role": "assistant", "content": [
            {"type": "text", "text": "Let me look at the module first."},
            {"type": "tool_use", "id": "toolu_%03d" % t, "name": "Read", "input": {"arg": "src/module_%d.py" % t}}]})
        out.append({"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_%03d" % t, "content":
                    "\n".join("def handler_%d_%d(request):\n    return respond(request, %d)" % (t, k, k)
                              for k in range(12))}]})
        out.append({"role": "assistant", "content": [{"type": "text", "text":
                    "I changed src/module_%d.py so the handlers share one respond() helper; the tests pass." % t}]})
    return out


def user_input(text):
    return [{"type": "message", "role": "user", "content": [{"type": "input_text", "text": text}]}]


def long_history(turns, tools):
    """A long coding session as Responses input items: user turns, the agent's
    tool calls and their outputs, and its answers."""
    items = []
    for t in range(turns):
        items += user_input(USER_MESSAGES[t % len(USER_MESSAGES)])
        if tools:
            call = "call_%03d" % t
            items.append({"type": "function_call", "call_id": call, "name": "shell",
                          "arguments": json.dumps({"command": ["bash", "-lc", "cat src/module_%d.py" % t]})})
            items.append({"type": "function_call_output", "call_id": call,
                          "output": "\n".join("def handler_%d_%d(request):\n    return respond(request, %d)" % (t, k, k)
                                              for k in range(12))})
        items.append({"type": "message", "role": "assistant", "content": [{"type": "output_text", "text":
                      "I changed src/module_%d.py so the handlers share one respond() helper, and ran the tests: all "
                      "%d passed. Next I will look at the remaining modules." % (t, 40 + t)}]})
    return items


def chat_history(turns):
    messages = []
    for t in range(turns):
        messages.append({"role": "user", "content": USER_MESSAGES[t % len(USER_MESSAGES)]})
        messages.append({"role": "assistant", "content": (
            "Here is the change for that, in src/module_%d.py:\n\n```python\n" % t +
            "\n".join("def handler_%d_%d(request):\n    return respond(request, %d)" % (t, k, k) for k in range(10)) +
            "\n```\n\nThe tests pass (%d of %d)." % (40 + t, 40 + t))})
    return messages


def bodies():
    out = []

    def add(category, label, reason, body):
        out.append((category, label, reason, body))

    haiku = ["claude-3-5-haiku-20241022", "gpt-4o-mini"]
    # Topic checks: every new user message, system message or instructions.
    for i, text in enumerate(USER_MESSAGES[:16]):
        if i % 4 == 3:
            add("side-topic", "local", "topic check, Responses instructions",
                responses("gpt-4.1-mini", TOPIC_INSTRUCTIONS, user_input(text), max_output_tokens=256))
        else:
            add("side-topic", "local", "topic check in the system message",
                chat(haiku[i % 2], [{"role": "system", "content": TOPIC_SYSTEMS[i % 2]},
                                    {"role": "user", "content": text}], max_tokens=512, temperature=0,
                     stream=i % 3 == 0))

    # Titles.
    for i, turns in enumerate(TRANSCRIPTS):
        add("side-title", "local", "session title in the system message",
            chat(haiku[i % 2], [{"role": "system", "content": SESSION_TITLE_SYSTEM},
                                {"role": "user", "content": transcript_text(turns, i % 3)}], max_tokens=512))
    for i, turns in enumerate(TRANSCRIPTS[:8]):
        add("side-title", "local", "title asked in the user message",
            chat("gpt-4o-mini", [{"role": "user", "content": TITLE_REQUEST + transcript_text(turns, (i + 1) % 3)}],
                 max_tokens=64))
    for i, turns in enumerate(TRANSCRIPTS[4:]):
        messages = [{"role": r, "content": t} for r, t in turns]
        if i % 2 == 0:
            # The editor chat sends the chat as one text with the request at its end.
            messages = [{"role": "user", "content": transcript_text(turns, 1) + CHAT_TITLE_TAIL}]
        else:
            messages.append({"role": "user", "content": CHAT_TITLE_TAIL.strip()})
        add("side-title", "local", "editor chat title, 16 tokens",
            chat(["gpt-4o", "claude-3-5-sonnet-20240620"][i % 2], messages, max_tokens=16))
    for i, text in enumerate(USER_MESSAGES[4:20]):
        add("side-title", "local", "session naming with a JSON schema, the main model",
            chat(["claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805"][i % 2],
                 [{"role": "system", "content": NAMING_SYSTEM},
                  {"role": "user", "content": "<session>\n%s\n</session>" % text}],
                 max_tokens=128,
                 response_format={"type": "json_schema", "json_schema": {
                     "name": "session_title", "strict": True, "schema": {
                         "type": "object", "properties": {"title": {"type": "string"}}, "required": ["title"],
                         "additionalProperties": False}}}))
    for i, text in enumerate(USER_MESSAGES[8:20]):
        instructions = TITLE_INSTRUCTIONS[i % 2]
        if i % 3 == 2:
            add("side-title", "local", "title, system message of an AI SDK app",
                chat("gpt-4o-mini", [{"role": "system", "content": instructions}, {"role": "user", "content": text}],
                     max_tokens=80, stream=True, stream_options={"include_usage": True}))
        else:
            add("side-title", "local", "title, Responses instructions",
                responses("gpt-4.1-nano", instructions, user_input(text), max_output_tokens=64,
                          stream=i % 2 == 0))

    # Commit messages.
    for i, diff in enumerate(DIFFS):
        kind = i % 3
        if kind == 0:
            add("side-commit", "local", "commit message, instruction in the system message",
                chat("gpt-4o-mini", [{"role": "system", "content": COMMIT_SYSTEM},
                                     {"role": "user", "content": "# Diffs:\n" + diff}], max_tokens=256))
        elif kind == 1:
            add("side-commit", "local", "commit message asked in the user message",
                chat("gpt-4o", [{"role": "user", "content": COMMIT_USER % diff}], stream=True))
        else:
            add("side-commit", "local", "commit message, Responses instructions",
                responses("gpt-4.1-mini", COMMIT_INSTRUCTIONS, user_input(diff), max_output_tokens=200))
    add("side-commit", "remote", "commit message for a diff over the local context",
        chat("gpt-4o-mini", [{"role": "system", "content": COMMIT_SYSTEM},
                             {"role": "user", "content": "# Diffs:\n" + DIFFS[0] + big_diff()}], max_tokens=256))
    add("side-commit", "remote", "commit message for a diff over the local context, Responses",
        responses("gpt-4.1-mini", COMMIT_INSTRUCTIONS, user_input(big_diff() + DIFFS[4]), max_output_tokens=200))

    # Brief summaries of short conversations.
    for i, turns in enumerate(TRANSCRIPTS):
        kind = i % 3
        if kind == 0:
            add("side-summary", "local", "brief summary, instruction in the system message",
                chat("gpt-4o-mini", [{"role": "system", "content": SUMMARY_SYSTEM},
                                     {"role": "user", "content": transcript_text(turns, 0)}]))
        elif kind == 1:
            add("side-summary", "local", "brief summary, Responses instructions",
                responses("gpt-4.1-mini", SUMMARY_INSTRUCTIONS, user_input(transcript_text(turns, 1)),
                          max_output_tokens=300))
        else:
            messages = [{"role": r, "content": t} for r, t in turns]
            if messages[-1]["role"] == "user":
                messages.append({"role": "assistant", "content": "Done."})
            messages.append({"role": "user", "content": SUMMARY_LAST})
            add("side-summary", "local", "summary asked after a short conversation", chat("gpt-4o", messages))
    add("side-summary", "local", "compaction of a short session",
        chat("gpt-4o", chat_history(2) + [{"role": "user", "content": COMPACTION}]))

    # Rewordings.
    for i, prompt in enumerate(PROMPTS):
        add("side-rewording", "local", "prompt improvement asked in the user message",
            chat(["claude-3-5-sonnet-20240620", "gpt-4o"][i % 2],
                 [{"role": "user", "content": ENHANCE_USER % prompt}], max_tokens=1024))
    for i, text in enumerate(TEXTS):
        kind = i % 3
        if kind == 0:
            add("side-rewording", "local", "rewording asked in the user message",
                chat("gpt-4o-mini", [{"role": "user", "content": REWORD_USER % text}]))
        elif kind == 1:
            add("side-rewording", "local", "rewording, Responses instructions",
                responses("gpt-4.1-mini", REWORD_INSTRUCTIONS, user_input(text)))
        else:
            add("side-rewording", "local", "proofreading, instruction in the system message",
                chat("gpt-4o-mini", [{"role": "system", "content": PROOFREAD_SYSTEM},
                                     {"role": "user", "content": text}]))

    # Compactions of long sessions: they do not fit a local context.
    for turns in (14, 22, 30):
        add("side-compaction", "remote", "compaction of a long session with its tool calls, Responses",
            responses("gpt-5-codex", AGENT_INSTRUCTIONS, long_history(turns, True) + user_input(COMPACTION),
                      stream=True, store=False))
        add("side-compaction", "remote", "compaction of a long session, chat",
            chat("gpt-4o", [{"role": "system", "content": AGENT_INSTRUCTIONS}] + chat_history(turns) +
                 [{"role": "user", "content": COMPACTION}], stream=True))
    add("side-compaction", "remote", "compaction of a long session without tool calls, Responses",
        responses("gpt-5-codex", AGENT_INSTRUCTIONS, long_history(26, False) + user_input(COMPACTION)))
    add("side-summary", "remote", "brief summary of a conversation over the local context",
        chat("gpt-4o-mini", [{"role": "system", "content": SUMMARY_SYSTEM},
                             {"role": "user", "content": "\n\n".join(
                                 transcript_text(t, 0) for t in TRANSCRIPTS * 5)}]))

    # Work in the same words.
    for i, (text, why) in enumerate(WORK):
        body = chat(["gpt-4o", "claude-3-5-sonnet-20240620"][i % 2], [{"role": "user", "content": text}])
        if i % 4 == 1:
            body = responses("gpt-4.1", "You are a helpful coding assistant.", user_input(text))
        add("side-work", "remote", why, body)
    # Claude Code's own requests, in the Messages API's shape.
    title_format = {"effort": "medium", "format": {"type": "json_schema", "schema": {
        "type": "object", "properties": {"title": {"type": "string"}}, "required": ["title"],
        "additionalProperties": False}}}
    for i, text in enumerate(USER_MESSAGES):
        add("side-title", "local", "session title, Claude Code's Messages request",
            messages_body(["claude-opus-4-1-20250805", "claude-sonnet-4-5-20250929"][i % 2], NAMING_SYSTEM,
                     [("user", "<session>\n%s\n</session>\n\nName this session." % text)], max_tokens=128000,
                     output_config=title_format, stream=True))
    for i, text in enumerate(USER_MESSAGES[::3]):
        add("side-topic", "local", "topic check, Messages system",
            messages_body("claude-3-5-haiku-20241022", TOPIC_SYSTEMS[i % 2], [("user", text)], max_tokens=512,
                     temperature=0))
    for i, diff in enumerate(DIFFS[::2]):
        add("side-commit", "local", "commit message, Messages system",
            messages_body("claude-haiku-4-5", COMMIT_SYSTEM, [("user", "# Diffs:\n" + diff)], max_tokens=256))
    for i, turns in enumerate(TRANSCRIPTS[::3]):
        add("side-summary", "local", "brief summary, Messages system",
            messages_body("claude-haiku-4-5", SUMMARY_SYSTEM, [("user", transcript_text(turns, 0))], max_tokens=512))
    for turns in (12, 20):
        add("side-compaction", "remote", "Claude Code's /compact of a long session, tools and thinking",
            messages_body("claude-opus-4-1-20250805", AGENT_INSTRUCTIONS, [], max_tokens=128000, stream=True,
                     tools=AGENT_TOOLS, thinking={"type": "adaptive", "display": "updates"},
                     output_config={"effort": "medium"}))
        compact = messages_history(turns)
        compact.append({"role": "user", "content": [{"type": "text", "text": COMPACTION}]})
        out[-1][3]["messages"] = compact
    for text in USER_MESSAGES[1:24:6]:
        add("side-work", "remote", "Claude Code agent turn: tools and thinking",
            messages_body("claude-opus-4-1-20250805", AGENT_INSTRUCTIONS, [("user", text)], max_tokens=128000,
                     stream=True, tools=AGENT_TOOLS, thinking={"type": "adaptive", "display": "updates"},
                     output_config={"effort": "medium"}))

    return out
