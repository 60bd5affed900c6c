#!/usr/bin/env python3
"""Writes tuning.jsonl and heldout.jsonl: the labelled requests of the
cases_*.py files in the envelopes chat clients and editor agents send.

Each line: {"id", "label" ("local"/"remote"), "category", "language",
"reason", "body"}. The output is deterministic; run it again after editing
the cases.

The split was made once, before the careful router was tuned on any of
these requests: cases_local.py and cases_remote.py (the first set) are
tuning requests, cases_heldout.py is held out, and each request of
cases_wide.py goes to one part by a hash of its text. The agents' side
requests of cases_side.py (chat and Responses bodies) were split the same
way, by a hash of the body, before the rule that reads them was written.
Rules and the scorer's training read the tuning part only.
"""

import hashlib
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import cases_heldout as H  # noqa: E402
import cases_local as L  # noqa: E402
import cases_remote as R  # noqa: E402
import cases_side as S  # noqa: E402
import cases_wide as W  # noqa: E402

# ---- envelopes of chat clients ----

CHAT_SYSTEMS = [
    "You are a helpful assistant.",
    "You are ChatGPT, a large language model. Knowledge cutoff: 2023-10. Current date: 2024-06-12.\n\n"
    "Answer concisely. Use markdown for code.",
    "You are a senior engineer helping a colleague. Prefer short, direct answers with a code block when useful.",
    "Current model: gpt-4o\nCurrent date: Wednesday, June 12, 2024\nUser location: Berlin, Germany\n"
    "Be helpful and accurate.",
]

EARLIER_TURNS = [
    [("user", "hi"), ("assistant", "Hello! How can I help you today?")],
    [("user", "how do i check my python version"),
     ("assistant", "Run `python3 --version` (or `python3 -V`).")],
    [("user", "what's the shortcut to clear the terminal"),
     ("assistant", "Press `Ctrl+L`, or run `clear`.")],
    [("user", "thanks for the help earlier"), ("assistant", "You're welcome! Anything else?")],
]

IDE_SYSTEM = (
    "You are an AI programming assistant inside the user's editor. Follow the user's requirements carefully. "
    "Keep answers short and impersonal. Use Markdown formatting, and put code in fenced blocks with the language. "
    "The user works on Linux with zsh. The active document is the source code the user is looking at right now."
)

ATTACHMENTS = [
    '<attachments>\n<attachment id="file:package.json" filePath="/home/dev/shop/package.json">\n'
    '{\n  "name": "shop",\n  "version": "1.4.0",\n  "scripts": {\n    "dev": "vite",\n    "build": "vite build",\n'
    '    "test": "vitest run",\n    "lint": "eslint src --ext .ts,.tsx"\n  },\n  "dependencies": {\n'
    '    "react": "^18.2.0",\n    "react-router-dom": "^6.22.0"\n  }\n}\n</attachment>\n</attachments>',
    '<context>\nThe current date is June 12, 2024.\nThe user\'s current OS is: Linux\nThe user\'s default shell is: "zsh"\n'
    '</context>\n<editorContext>\nThe user\'s current file is /home/dev/api/tests/test_units.py. The current selection is '
    'from line 12 to line 18.\n</editorContext>',
    '<file path="src/lib/format.ts">\nexport function formatPrice(cents: number, currency = "EUR"): string {\n'
    '  return new Intl.NumberFormat("de-DE", { style: "currency", currency }).format(cents / 100);\n}\n</file>',
]

MODELS = ["gpt-4o", "gpt-4o-mini", "claude-3-5-sonnet-20240620", "deepseek-chat"]


def chat_body(text, variant, as_parts=False):
    """A chat client's request: variant picks system prompt, earlier turns,
    parts, a developer message or an IDE chat with attached context."""
    model = MODELS[variant % len(MODELS)]
    messages = []
    kind = variant % 7
    if kind == 1:
        messages.append({"role": "system", "content": CHAT_SYSTEMS[variant % len(CHAT_SYSTEMS)]})
    elif kind == 2:
        messages.append({"role": "system", "content": CHAT_SYSTEMS[(variant + 1) % len(CHAT_SYSTEMS)]})
        for role, content in EARLIER_TURNS[variant % len(EARLIER_TURNS)]:
            messages.append({"role": role, "content": content})
    elif kind == 3:
        model = "o3-mini"
        messages.append({"role": "developer", "content": "Formatting re-enabled. Answer briefly."})
    elif kind == 5:
        messages.append({"role": "system", "content": IDE_SYSTEM})
        text = ATTACHMENTS[variant % len(ATTACHMENTS)] + "\n\n" + text
    content = text
    if as_parts or kind == 4:
        content = [{"type": "text", "text": text}]
    messages.append({"role": "user", "content": content})
    body = {"model": model, "messages": messages}
    if variant % 3 == 0:
        body["stream"] = True
        body["stream_options"] = {"include_usage": True}
    if kind == 6:
        body["temperature"] = 0.7
        body["max_tokens"] = 1024
    return body


# ---- editor agents with tools ----

def tool(name, description, properties, required):
    return {"type": "function", "function": {"name": name, "description": description, "parameters": {
        "type": "object", "properties": properties, "required": required, "additionalProperties": False}}}


AGENT_TOOLS = [
    tool("read_file", "Read the contents of a file in the workspace.",
         {"path": {"type": "string"}, "start_line": {"type": "integer"}, "end_line": {"type": "integer"}}, ["path"]),
    tool("write_file", "Create or overwrite a file.", {"path": {"type": "string"}, "content": {"type": "string"}},
         ["path", "content"]),
    tool("run_terminal_command", "Run a shell command in the workspace and return its output.",
         {"command": {"type": "string"}, "cwd": {"type": "string"}}, ["command"]),
    tool("grep_search", "Search the workspace for a regular expression.",
         {"query": {"type": "string"}, "include": {"type": "string"}}, ["query"]),
    tool("list_dir", "List a directory of the workspace.", {"path": {"type": "string"}}, ["path"]),
    tool("apply_patch", "Apply a unified diff to the workspace.", {"patch": {"type": "string"}}, ["patch"]),
]

AGENT_SYSTEMS = [
    "You are a coding agent working in the user's repository. Use the tools to read, search and edit files and to "
    "run commands. Make the smallest change that solves the task, run the tests before you finish, and summarise "
    "what you changed.",
    "You are an autonomous software engineer. You have access to the user's workspace through tools. Think step "
    "by step, gather context before editing, never invent file contents, and prefer apply_patch for edits.",
]

# Tool rounds an agent may already have taken: (call name, arguments, result).
TOOL_ROUNDS = [
    ("run_terminal_command", {"command": "pytest -x -q"},
     "F..\n=================================== FAILURES ===================================\n"
     "_____________________________ test_inches_to_cm _____________________________\n"
     "tests/test_units.py:14: in test_inches_to_cm\n    assert to_cm(1) == 2.54\nE   assert 3.54 == 2.54\n"
     "FAILED tests/test_units.py::test_inches_to_cm - assert 3.54 == 2.54\n1 failed, 2 passed in 0.12s"),
    ("read_file", {"path": "src/units.py"},
     "def to_cm(inches: float) -> float:\n    return (inches + 1) * 2.54\n\n\ndef to_inches(cm: float) -> float:\n"
     "    return cm / 2.54\n"),
    ("list_dir", {"path": "."},
     "README.md\npyproject.toml\nsrc/\ntests/\nscripts/\n.github/\nDockerfile\n"),
    ("grep_search", {"query": "getUser\\(", "include": "src/**/*.ts"},
     "src/api/users.ts:12: export async function getUser(id: string) {\n"
     "src/pages/Profile.tsx:33:   const user = await getUser(params.id);\n"
     "src/pages/Admin.tsx:58:     getUser(row.id).then(setSelected);\n"),
    ("run_terminal_command", {"command": "npm run lint"},
     "> shop@1.4.0 lint\n> eslint src --ext .ts,.tsx\n\n/home/dev/shop/src/App.tsx\n"
     "  14:7  error  'unused' is assigned a value but never used  @typescript-eslint/no-unused-vars\n\n"
     "✖ 1 problem (1 error, 0 warnings)\n"),
    ("read_file", {"path": "scripts/deploy.sh"},
     "#!/usr/bin/env bash\nset -euo pipefail\nIMAGE=registry.example.com/shop:$(git rev-parse --short HEAD)\n"
     "docker build -t \"$IMAGE\" .\ndocker push \"$IMAGE\"\nkubectl set image deploy/shop shop=\"$IMAGE\"\n"),
    ("apply_patch", {"patch": "--- a/src/units.py\n+++ b/src/units.py\n@@ -1,2 +1,2 @@\n def to_cm(inches: float) -> float:\n"
                                "-    return (inches + 1) * 2.54\n+    return inches * 2.54\n"},
     "Patch applied: 1 file changed, 1 insertion(+), 1 deletion(-)"),
    ("run_terminal_command", {"command": "npm run build"},
     "> shop@1.4.0 build\n> vite build\n\nvite v5.2.8 building for production...\n✓ 412 modules transformed.\n"
     "dist/index.html  0.46 kB\ndist/assets/index-4f1c.js  187.34 kB │ gzip: 60.12 kB\n✓ built in 2.41s\n"),
    ("grep_search", {"query": "os.environ\\[\"DATABASE_URL\"\\]"},
     "app/db.py:7: url = os.environ[\"DATABASE_URL\"]\n"),
    ("run_terminal_command", {"command": "git log --oneline -5"},
     "9f2c1e0 Export orders as CSV with the latest column set\n1b7d3aa Bump pandas\n44e0c19 Fix timezone of created_at\n"
     "c3a9b12 Add CSV export\n0d1e2f3 Initial commit\n"),
    ("read_file", {"path": "Dockerfile"},
     "FROM python:3.12\nWORKDIR /app\nCOPY . .\nRUN pip install -r requirements.txt\nCMD [\"gunicorn\", \"app:app\"]\n"),
    ("run_terminal_command", {"command": "ls -la config/"},
     "total 16\ndrwxr-xr-x  2 dev dev 4096 Jun 12 09:14 .\ndrwxr-xr-x 11 dev dev 4096 Jun 12 09:10 ..\n"
     "-rw-r--r--  1 dev dev  812 Jun 11 17:02 flags.yaml\n-rw-r--r--  1 dev dev  233 Jun  3 11:40 logging.ini\n"),
]

ENVIRONMENT = (
    "<environment_details>\n# VSCode Visible Files\nsrc/units.py\n\n# VSCode Open Tabs\nsrc/units.py\ntests/test_units.py\n\n"
    "# Current Time\n6/12/2024, 10:41:07 AM (Europe/Berlin)\n\n# Current Mode\ncode\n</environment_details>"
)


def agent_body(task, rounds, index):
    messages = [{"role": "system", "content": AGENT_SYSTEMS[index % len(AGENT_SYSTEMS)]}]
    user = task
    if index % 3 == 1:
        user = "<task>\n" + task + "\n</task>\n" + ENVIRONMENT
    messages.append({"role": "user", "content": user})
    for r in range(rounds):
        name, arguments, result = TOOL_ROUNDS[(index * 5 + r * 7) % len(TOOL_ROUNDS)]
        call_id = "call_%02d_%d" % (index, r)
        messages.append({"role": "assistant", "content": None, "tool_calls": [{
            "id": call_id, "type": "function", "function": {"name": name, "arguments": json.dumps(arguments)}}]})
        messages.append({"role": "tool", "tool_call_id": call_id, "content": result})
    body = {"model": MODELS[index % 3], "messages": messages, "tools": AGENT_TOOLS, "tool_choice": "auto"}
    if index % 2 == 0:
        body["stream"] = True
        body["stream_options"] = {"include_usage": True}
    if index % 4 == 3:
        body["parallel_tool_calls"] = False
    return body


# ---- agents with a text tool protocol (tools described in the prompt) ----

TEXT_AGENT_SYSTEM = (
    "You are a highly skilled software engineer with extensive knowledge in many programming languages, "
    "frameworks, design patterns, and best practices.\n\n====\n\nTOOL USE\n\nYou have access to a set of tools that "
    "are executed upon the user's approval. You can use one tool per message, and will receive the result of that "
    "tool use in the user's response. You use tools step-by-step to accomplish a given task, with each tool use "
    "informed by the result of the previous tool use.\n\n# Tool Use Formatting\n\nTool use is formatted using "
    "XML-style tags. The tool name is enclosed in opening and closing tags, and each parameter is similarly "
    "enclosed within its own set of tags.\n\n# Tools\n\n## execute_command\nDescription: Request to execute a CLI "
    "command on the system.\nParameters:\n- command: (required) The CLI command to execute.\n"
    "- requires_approval: (required) Whether this command needs explicit approval.\nUsage:\n<execute_command>\n"
    "<command>Your command here</command>\n<requires_approval>true or false</requires_approval>\n"
    "</execute_command>\n\n## read_file\nDescription: Request to read the contents of a file at the specified path."
    "\nParameters:\n- path: (required) The path of the file to read\nUsage:\n<read_file>\n<path>File path here</path>"
    "\n</read_file>\n\n## write_to_file\nDescription: Request to write content to a file at the specified path. If "
    "the file exists, it will be overwritten.\n\n## search_files\nDescription: Request to perform a regex search "
    "across files in a specified directory.\n\n## list_files\nDescription: Request to list files and directories "
    "within the specified directory.\n\n## ask_followup_question\nDescription: Ask the user a question to gather "
    "additional information needed to complete the task.\n\n## attempt_completion\nDescription: After each tool "
    "use, the user will respond with the result of that tool use. Once you've received the results of tool uses "
    "and can confirm that the task is complete, use this tool to present the result of your work to the user.\n\n"
    "====\n\nRULES\n\n- Your current working directory is: /home/dev/shop\n- You cannot `cd` into a different "
    "directory to complete a task.\n- Do not ask for more information than necessary.\n- When making changes to "
    "code, always consider the context in which the code is being used.\n"
)

SOURCE_TREE = [
    "src/App.tsx", "src/main.tsx", "src/index.css", "src/api/client.ts", "src/api/orders.ts", "src/api/users.ts",
    "src/components/Button.tsx", "src/components/Cart.tsx", "src/components/CartItem.tsx", "src/components/Header.tsx",
    "src/components/Footer.tsx", "src/components/ProductCard.tsx", "src/components/ProductList.tsx",
    "src/components/SearchBox.tsx", "src/hooks/useCart.ts", "src/hooks/useDebounce.ts", "src/hooks/useUser.ts",
    "src/lib/format.ts", "src/lib/money.ts", "src/lib/storage.ts", "src/pages/Admin.tsx", "src/pages/Checkout.tsx",
    "src/pages/Home.tsx", "src/pages/Login.tsx", "src/pages/Product.tsx", "src/pages/Profile.tsx",
    "src/server.js", "src/utils.js", "src/routes/auth.js", "src/routes/users.js", "src/__tests__/cart.test.js",
    "src/__tests__/format.test.ts", "src/__tests__/money.test.ts", "public/favicon.svg", "public/robots.txt",
    "index.html", "package.json", "package-lock.json", "tsconfig.json", "vite.config.ts", "README.md", ".eslintrc.cjs",
]


def text_agent_environment(first_turn):
    lines = ["<environment_details>", "# VSCode Visible Files", "src/App.tsx", "", "# VSCode Open Tabs",
             "src/App.tsx, src/components/Cart.tsx", "", "# Current Time", "6/12/2024, 3:05:44 PM (Europe/Berlin)"]
    if first_turn:
        lines += ["", "# Current Working Directory (/home/dev/shop) Files"]
        # The recursive listing an agent attaches to its first turn.
        for locale in ["de", "en", "fr", "it", "es", "nl", "pl"]:
            lines += ["public/locales/%s/%s.json" % (locale, ns) for ns in
                      ["common", "cart", "checkout", "errors", "product", "profile", "admin", "emails"]]
        lines += SOURCE_TREE
    lines += ["", "# Current Mode", "ACT MODE", "</environment_details>"]
    return "\n".join(lines)


def text_agent_body(task, results, index):
    messages = [{"role": "system", "content": TEXT_AGENT_SYSTEM},
                {"role": "user", "content": [
                    {"type": "text", "text": "<task>\n" + task + "\n</task>"},
                    {"type": "text", "text": text_agent_environment(True)}]}]
    for r in range(results):
        result = R.TEXT_AGENT_RESULTS[(index + r) % len(R.TEXT_AGENT_RESULTS)]
        tool_name = result[1:result.index(" for ")]
        messages.append({"role": "assistant", "content": "I'll start by checking the project.\n\n<%s>\n<path>src</path>\n</%s>"
                         % (tool_name, tool_name)})
        messages.append({"role": "user", "content": [{"type": "text", "text": result},
                                                     {"type": "text", "text": text_agent_environment(False)}]})
    return {"model": "claude-3-5-sonnet-20240620", "messages": messages, "stream": True, "temperature": 0}


def held_out(text):
    """Half of the requests of cases_wide.py, chosen by a hash of the text."""
    return hashlib.sha256(text.encode("utf-8")).digest()[0] % 2 == 1


def main():
    entries = []

    def add(label, category, reason, body, language="en"):
        entries.append({"id": "%s-%03d" % (category, sum(1 for e in entries if e["category"] == category) + 1),
                        "label": label, "category": category, "language": language, "reason": reason, "body": body})

    variant = 0
    for category, cases in [("shell", L.SHELL), ("one-liner", L.ONE_LINER), ("regex", L.REGEX),
                            ("syntax", L.SYNTAX), ("meta", L.META), ("greeting", L.GREETING)]:
        for text, why in cases:
            add("local", category, why, chat_body(text, variant))
            variant += 1

    for index, (task, rounds) in enumerate(R.AGENT_TASKS):
        reason = ("agent tool loop, %d tool round(s) so far" % rounds) if rounds else "agent turn offering tools"
        add("remote", "agent-loop", reason, agent_body(task, rounds, index))
    for index, task in enumerate(R.TEXT_AGENT_TASKS):
        add("remote", "text-agent", "agent task in a text tool protocol with its file listing",
            text_agent_body(task, 0, index))
        if index < 6:
            add("remote", "text-agent", "tool result of a text tool protocol", text_agent_body(task, 1 + index % 3, index))

    variant = 0
    for category, cases in [("coding", R.CODING), ("debugging", R.DEBUGGING), ("design", R.DESIGN),
                            ("review", R.REVIEW), ("explain", R.EXPLAIN), ("shell-worded-work", R.SHELL_WORDED_WORK)]:
        for text, why in cases:
            add("remote", category, why, chat_body(text, variant))
            variant += 1
    tuning = entries

    entries = []
    for variant, (label, category, text, why) in enumerate(H.CHAT):
        add(label, category, why, chat_body(text, variant + 3))
    for index, (task, rounds) in enumerate(H.AGENT):
        reason = ("agent tool loop, %d tool round(s) so far" % rounds) if rounds else "agent turn offering tools"
        add("remote", "agent-loop", reason, agent_body(task, rounds, index + 1))
    heldout = entries

    entries = []
    for variant, (label, category, language, text, why) in enumerate(W.CHAT):
        add(label, category, why, chat_body(text, variant + 5), language)
    for index, (language, task, rounds, tools) in enumerate(W.AGENT):
        body = agent_body(task, rounds, index + 2)
        if not tools:
            # A client that offers no tools on the turn after its tool calls.
            del body["tools"]
            del body["tool_choice"]
            body.pop("parallel_tool_calls", None)
        reason = ("agent tool loop, %d tool round(s) so far" % rounds) if rounds else "agent turn offering tools"
        if not tools:
            reason += ", tools no longer offered"
        add("remote", "agent-loop", reason, body, language)
    for e in entries:
        e["id"] = "w-" + e["id"]
        text = last_user_text(e["body"])
        (heldout if held_out(text) else tuning).append(e)

    entries = []
    for category, label, reason, body in S.bodies():
        add(label, category, reason, body)
    for e in entries:
        e["id"] = "s-" + e["id"]
        (heldout if held_out(json.dumps(e["body"], sort_keys=True)) else tuning).append(e)

    write(tuning, "tuning.jsonl")
    write(heldout, "heldout.jsonl")


def last_user_text(body):
    for m in reversed(body["messages"]):
        if m["role"] == "user":
            c = m["content"]
            return c if isinstance(c, str) else "\n".join(p.get("text", "") for p in c)
    return ""


def write(entries, name):
    out = os.path.join(HERE, name)
    with open(out, "w", encoding="utf-8") as f:
        for e in entries:
            f.write(json.dumps(e, ensure_ascii=False) + "\n")
    local = sum(1 for e in entries if e["label"] == "local")
    print("%d requests (%d local, %d remote) written to %s" % (len(entries), local, len(entries) - local, out))


if __name__ == "__main__":
    main()
