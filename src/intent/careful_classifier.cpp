/*
 * Decides from fixed word lists whether a chat request is simple enough to be answered locally,
 * and gives an intent, a confidence and a reason. The last user message is cut into tokens, with
 * pasted text and attached context set aside, and each word is looked up in a lexicon built once
 * and shared. Gates and rules then run in a fixed order in which signs of real work come before
 * the signs of an easy question. When none of them decides and there are at least two words, a
 * scorer judges the features gathered during the same reading. In doubt the answer is Unknown with
 * a low confidence.
 */
#include "intent/careful_classifier.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/utf8.hpp"
#include "intent/scorer.hpp"
#include "intent/side_request.hpp"
#include "types/message_text.hpp"

namespace wardline::intent {

namespace {

using types::Intent;
using types::MessageRole;

// A request longer than this many words of the user's own is work, not a
// quick question; reading stops there.
constexpr std::size_t kMaxWords = 60;
// Pasted code and logs beyond this are something to work on.
constexpr std::size_t kMaxPastedBytes = 400;
// Three pasted lines still pass and a fourth turns the request away. The greeting and short-order
// rules are stricter and accept no pasted line at all.
constexpr std::size_t kMaxPastedLines = 3;
// The word limits from here on are inclusive, and Chinese or Japanese text counts one word for
// every two characters.
constexpr std::size_t kMaxGreetingWords = 8;
// Orders get less room than questions: a long one tends to carry conditions that a single command
// does not meet.
constexpr std::size_t kMaxImperativeWords = 15;
constexpr std::size_t kMaxCommandQuestionWords = 20;
constexpr std::size_t kMaxSyntaxWords = 25;

// Shared by the shell, code and side-request rules and by the scorer, so a scored answer cannot be
// told from a ruled one by its confidence, only by its reason.
constexpr float kSure = 0.85F;
constexpr float kMeta = 0.9F;
// Goes with Intent::Unknown in every refusal, see `not_local`.
constexpr float kNone = 0.3F;

// What a word can tell.
enum Flag : std::uint32_t {
  kCommand = 1U << 0,      // a command or tool name that is no common English word
  kCommandWord = 1U << 1,  // a command name that is also an English word (find, kill, cat)
  // Counts only together with a kShellObject word: "list" alone may be about a Python list, "list"
  // with "ports" is a shell matter.
  kShellVerb = 1U << 2,
  kShellObject = 1U << 3,
  // One such word anywhere in the user's text rules out a local answer, since `decide` tests it
  // before the rules that accept a request.
  kWork = 1U << 4,
  // Says something only when all words of the message carry it, so the list can hold everyday
  // words such as "the" and "is".
  kGreeting = 1U << 5,
  // A language or construct name needs a question phrase or a kSyntax word beside it before the
  // request passes as a small syntax question.
  kLanguage = 1U << 6,
  kConstruct = 1U << 7,
  // Enough without a question phrase, as long as the request stays within kMaxSyntaxWords.
  kRegex = 1U << 8,
  // Stands in for a question phrase, so "ternary syntax in js" passes without "how do i".
  kSyntax = 1U << 9,
  kPolite = 1U << 10,      // words that may open an imperative request (please, can, you)
  kImperative = 1U << 11,  // verbs that open a shell request on their own ("kill process on port 8080")
  kHowToWord = 1U << 12,   // a how-to question in one word of another language ("comment", "wie", "怎么")
  kMetaWord = 1U << 13,    // a question about the assistant in one word ("你是谁")
  // Function words of each language: the language a request is written in.
  kEnglish = 1U << 14,
  kFrench = 1U << 15,
  kSpanish = 1U << 16,
  kGerman = 1U << 17,
  kPortuguese = 1U << 18,
  kOtherLanguage = 1U << 19,  // a language the router does not read
};

// Work phrases veto, Meta phrases decide on their own, and the other two need a command, a shell
// verb with its object, or a language term beside them.
enum class PhraseKind : std::uint8_t { Meta, Work, HowTo, WhatDoes };

// A word may stand in several lists and then carries the flags of all of them: "find" is a
// kCommandWord, a kShellVerb and a kImperative. Entries must be lower-case, because the reader
// folds words before looking them up.
struct WordList {
  std::uint32_t flags;
  std::initializer_list<std::string_view> words;
};

// Phrases are lower-case words with a single blank between them; the lexicon splits them at that
// blank.
struct PhraseList {
  PhraseKind kind;
  std::initializer_list<std::string_view> phrases;
};

// clang-format off
const WordList kWords[] = {
    {kCommand, {"ls", "chmod", "chown", "chgrp", "grep", "egrep", "rg", "ripgrep", "sed", "awk", "xargs", "tar", "git",
                "docker", "podman", "kubectl", "helm", "curl", "wget", "ssh", "scp", "sftp", "rsync", "ps", "du", "df",
                "ln", "cp", "mv", "rm", "mkdir", "rmdir", "uniq", "wc", "tee", "nohup", "sudo", "apt", "apt-get", "dpkg",
                "yum", "dnf", "pacman", "pip", "pip3", "pipx", "npm", "npx", "yarn", "pnpm", "brew", "systemctl",
                "journalctl", "crontab", "jq", "yq", "lsof", "netstat", "ifconfig", "nslookup", "tmux", "vim",
                "nvim", "emacs", "nano", "gzip", "gunzip", "unzip", "7z", "base64", "openssl", "xxd", "hexdump",
                "strace", "whoami", "umask", "umount", "lsblk", "uname", "pkill", "killall", "pwd", "ssh-keygen",
                "ssh-agent", "ssh-add", "ufw", "iptables", "nmap", "traceroute", "powershell", "pwsh", "bash", "zsh",
                "conda", "virtualenv", "venv", "cargo", "rustup", "nvm", "gh", "terraform", "ffmpeg", "imagemagick",
                "htop", "fzf", "sha256sum", "md5sum", "scoop", "choco", "winget", "robocopy", "xcopy", "dd", "fdisk",
                "mkfs", "tr", "cron", "systemd", "launchctl", "pbcopy", "xclip", "ncdu", "gpg", "git-lfs",
                "docker-compose", "minikube", "aws", "gcloud", "heroku", "psql", "sqlite3", "redis-cli", "mongosh",
                "cmake", "gcc", "g++", "clang", "javac", "deno", "python3", "uv", "poetry", "pytest", "gdb", "valgrind",
                "telnet", "netcat", "hostname", "basename", "dirname", "realpath", "readlink", "chsh", "usermod",
                "useradd", "passwd", "visudo", "printenv", "whereis", "ulimit", "renice", "xdg-open", "disown", "wsl",
                "tasklist", "taskkill", "netsh", "ipconfig", "icacls", "chmod", "sudoers", "shellcheck", "tldr",
                "man", "zip", "tar.gz", "ssh-copy-id", "scutil", "diskutil", "sysctl", "modprobe", "lsusb", "lspci",
                "dmesg", "nmcli", "iwconfig", "certbot", "nginx", "apache2ctl", "mysqldump", "pg_dump", "zcat",
                "zgrep", "bzip2", "xz", "unrar", "cmd", "git-bash", "ripgrep", "exa", "eza", "stow", "direnv",
                "pyenv", "rbenv", "sdkman", "gradle", "mvn", "dotnet", "rsync"}},
    {kCommandWord, {"make", "node", "perf", "bat", "fd", "ip", "ss", "nc", "bc", "cal", "seq", "stat", "ping", "mount",
                    "nice", "jobs", "date", "history", "alias", "export", "echo", "printf", "env", "which", "type",
                    "watch", "timeout", "open", "code", "less", "more", "head", "tail", "cat", "find", "kill", "sort",
                    "cut", "diff", "patch", "touch", "file", "top", "free", "source", "set", "unset", "fg", "bg",
                    "screen", "tree", "kind", "defaults", "copy", "dir", "del", "where", "explorer", "finder", "attrib",
                    "dig", "time", "yes", "test", "read", "trap", "exec", "eval", "shift", "wait", "cd", "pushd",
                    "popd", "bun", "az", "python", "java", "ruby", "perl", "php", "go"}},
    {kShellVerb, {"list", "find", "delete", "remove", "rename", "copy", "move", "kill", "count", "show", "see", "check",
                  "change", "set", "unset", "extract", "compress", "decompress", "unzip", "untar", "zip", "archive",
                  "download", "upload", "mount", "unmount", "undo", "revert", "reset", "squash", "rebase", "stash",
                  "unstage", "stage", "amend", "cherry-pick", "checkout", "switch", "clone", "fetch", "pull", "push",
                  "create", "make", "print", "search", "grep", "replace", "sort", "dedupe", "deduplicate", "watch",
                  "monitor", "restart", "stop", "start", "enable", "disable", "install", "uninstall", "upgrade",
                  "update", "open", "close", "free", "clean", "clear", "prune", "tail", "follow", "get", "display",
                  "view", "convert", "resize", "split", "merge", "concatenate", "append", "prepend", "symlink", "link",
                  "forward", "tunnel", "connect", "generate", "locate", "measure", "exit", "quit", "detach", "attach",
                  "run", "execute", "compare", "diff", "tag", "sign", "encrypt", "decrypt", "mkdir", "chmod", "chown",
                  "empty", "truncate", "backup", "restore", "discard", "drop", "uncommit", "unpack", "export", "import",
                  "sync", "copying", "listing", "deleting", "removing", "killing", "finding", "renaming", "counting",
                  "ignore", "untrack", "add", "edit", "save", "rerun", "repeat", "schedule", "serve", "flush", "purge",
                  "grant", "trim", "strip", "reverse", "combine", "tar", "wipe", "format", "go", "navigate", "exclude", "prints", "lists", "shows", "deletes", "finds", "counts", "removes", "kills", "converts", "renames", "copies", "moves", "extracts", "replaces", "sorts", "compresses", "downloads"}},
    {kImperative, {"list", "find", "delete", "remove", "rename", "copy", "move", "kill", "count", "show", "unzip",
                   "untar", "extract", "compress", "decompress", "search", "grep", "locate", "mount", "unmount",
                   "squash", "stash", "unstage", "undo", "revert", "prune", "tail", "follow", "print", "display",
                   "sort", "dedupe", "deduplicate", "zip", "tar", "archive", "chmod", "chown", "symlink", "uninstall",
                   "restart", "stop", "download", "clone", "checkout", "amend", "uncommit", "discard", "purge",
                   "empty", "truncate", "backup", "free", "measure", "compare", "split", "concatenate", "combine",
                   "forward", "tunnel", "untrack", "wipe", "view"}},
    {kShellObject, {"file", "files", "folder", "folders", "directory", "directories", "dir", "dirs", "subdirectories",
                    "subfolders", "subdirectory", "process", "processes", "pid", "port", "ports", "permission",
                    "permissions", "owner", "ownership", "symlink", "symlinks", "branch", "branches", "commit",
                    "commits", "remote", "remotes", "tag", "tags", "stash", "submodule", "submodules", "origin",
                    "env", "variable", "variables", "path", "disk", "space", "usage", "size", "sizes", "container",
                    "containers", "image", "images", "volume", "volumes", "pod", "pods", "namespace", "service",
                    "services", "daemon", "package", "packages", "alias", "aliases", "cron", "crontab", "job", "jobs",
                    "key", "keys", "history", "line", "lines", "column", "columns", "occurrences", "extension",
                    "extensions", "archive", "tarball", "log", "logs", "output", "stdout", "stderr", "terminal",
                    "shell", "prompt", "session", "sessions", "window", "pane", "panes", "user", "users", "group",
                    "groups", "password", "hostname", "ip", "address", "dns", "network", "interface", "wifi", "cpu",
                    "memory", "ram", "uptime", "kernel", "version", "timezone", "clipboard", "dotfiles", "bashrc",
                    "zshrc", "profile", "virtualenv", "environment", "cache", "swap", "partition", "usb", "drive",
                    "trash", "duplicates", "whitespace", "newline", "newlines", "csv", "json", "certificate", "cert",
                    "certificates", "repo", "repository", "gitignore", "hunk", "head", "merge",
                    "staged", "untracked", "upstream", "fork", "pip", "npm", "dependencies",
                    "dependency", "lockfile", "host", "hosts", "server", "localhost", "mb", "gb", "kb", "bytes",
                    "megabytes", "gigabytes", "days", "hours", "minutes", "modified", "hidden", "recursively",
                    "executable", "script", "scripts", "background", "foreground", "tab", "tabs", "buffer", "buffers",
                    "register", "macro", "tmp",
                    "desktop", "home", "root", "sudo", "ssh", "socket", "sockets", "connections",
                    "firewall", "listening", "zip", "tar", "gz", "pdf", "png", "jpg", "mp4", "video",
                    "audio", "screen", "display", "disks", "filesystem", "inode", "inodes", "mount", "owner",
                    "vm", "cluster", "gpu", "battery", "wsl", "docker", "git", "vim",
                    "tmux", "dockerfile", "binary", "binaries", "cores",
                    "threads", "kubeconfig", "secret", "secrets", "deployment", "deployments", "replica",
                    "replicas", "layer", "layers", "cache", "timestamps", "shebang",
                    "stash", "tree", "blame", "log", "reflog", "diff", "diffs", "patch", "patches"}},
    {kWork, {"refactor", "refactoring", "refactored", "implement", "implementing", "implementation", "debug",
             "debugging", "bug", "bugs", "buggy", "traceback", "stacktrace", "segfault", "segmentation", "crash",
             "crashes", "crashed", "crashing", "architecture", "architect", "design", "redesign", "optimize",
             "optimise", "optimizing", "optimization", "migrate", "migrating", "migration", "rewrite", "rewriting",
             "review", "reviewing", "codebase", "regression", "deadlock", "leak", "leaking", "leaks", "performance",
             "latency", "scalability", "scalable", "microservice", "microservices", "failing", "fails", "failed", "fail",
             "failure", "failures", "broken", "exception", "exceptions", "error", "errors", "throws", "panics",
             "vulnerability", "vulnerabilities", "security", "cve", "xss", "authentication", "schema", "endpoint",
             "endpoints", "feature", "features", "component", "components", "flaky", "hangs", "hanging", "unittest",
             "tests", "coverage", "typecheck", "typescript-eslint", "wrong", "unexpected", "fix", "fixing", "issue",
             "issues", "investigate", "diagnose", "troubleshoot", "pr", "codegen", "scaffold", "boilerplate",
             "tradeoffs", "trade-offs", "analyze", "analyse", "audit", "benchmark", "profiling", "django", "flask", "fastapi", "rails", "laravel", "nestjs", "nextjs", "react", "vue", "angular", "svelte", "disconnects", "intermittently", "randomly", "stuck", "breaking", "rollout", "downtime", "zero-downtime", "strategy", "approach", "structure", "monorepo", "why", "our", "we"}},
    {kGreeting, {"hi", "hello", "hey", "heya", "hiya", "yo", "sup", "howdy", "greetings", "morning", "good",
                 "afternoon", "evening", "night", "thanks", "thank", "you", "thx", "ty", "cheers", "cool", "great",
                 "nice", "awesome", "bye", "goodbye", "see", "ya", "later", "there", "how", "are", "doing", "what's",
                 "whats", "up", "hola", "bonjour", "hallo", "ciao", "gm", "perfect", "got", "it", "that", "works",
                 "appreciate", "much", "so", "very", "welcome", "friend", "buddy", "mate", "all", "everyone", "again",
                 "today", "is", "going", "how's", "hows", "it's", "a", "lot", "for", "the", "help", "helping", "to",
                 "meet", "glad", "happy", "day", "your", "have", "u", "r", "am", "i", "im", "i'm", "well", "fine",
                 "wonderful", "excellent", "brilliant", "amazing", "alright", "namaste", "salut", "servus", "moin",
                 "guten", "tag", "buenos", "dias", "and", "too", "ok", "okay", "worked", "helped"}},
    {kLanguage, {"python", "javascript", "js", "typescript", "ts", "java", "c", "cpp", "c++", "c#", "csharp", "golang",
                 "rust", "ruby", "php", "perl", "bash", "zsh", "sh", "powershell", "sql", "postgres", "postgresql",
                 "mysql", "sqlite", "css", "html", "kotlin", "swift", "scala", "haskell", "lua", "elixir", "dart",
                 "yaml", "json", "markdown", "latex", "vimscript", "jsx", "tsx", "scss", "sass", "jinja", "toml",
                 "makefile", "cmake", "nix", "clojure", "ocaml", "erlang", "julia", "matlab", "fortran", "cobol",
                 "groovy", "objective-c", "sed", "awk", "jq", "regex", "f#"}},
    {kConstruct, {"ternary", "lambda", "lambdas", "comprehension", "loop", "loops", "switch", "f-string", "fstring",
                  "f-strings", "interpolation", "template", "arrow", "null", "nullish", "coalescing", "chaining",
                  "destructuring", "destructure", "spread", "tuple", "tuples", "dict", "dictionary", "dictionaries",
                  "hashmap", "enum", "enums", "struct", "structs", "generic", "generics", "decorator", "decorators",
                  "async", "await", "promise", "closure", "slice", "slicing", "substring", "uppercase", "lowercase",
                  "capitalize", "concatenate", "docstring", "typedef", "pointer", "pointers", "const", "let", "var",
                  "modulo", "exponent", "integer", "int", "float", "string", "strings", "array", "arrays", "append",
                  "unpack", "unpacking", "walrus", "operator", "operators", "semicolon", "increment", "heredoc",
                  "elif", "multiline", "comment", "comments", "variable", "constant", "constants", "keyword",
                  "keywords", "case", "statement", "statements", "syntax", "literal", "literals", "boolean", "bool",
                  "cast", "casting", "convert", "parse", "char", "chars", "dataclass", "namedtuple", "iterator",
                  "generator", "yield", "import", "imports", "export", "default", "optional", "kwargs", "args",
                  "varargs", "union", "intersection", "type", "types", "reverse", "sort", "sorted", "round",
                  "rounding", "padding", "pad", "format", "formatting", "printf", "print", "println", "console.log",
                  "list", "lists", "set", "sets", "map", "maps", "filter", "reduce", "join", "split", "strip",
                  "trim", "newline", "escape", "escaping", "quote", "quotes", "regex", "date", "datetime",
                  "timestamp", "random", "range", "index", "indexes", "key", "keys", "value", "values", "length",
                  "len", "max", "min", "sum", "average", "flatten", "merge", "copy", "deep", "shallow", "swap"}},
    {kRegex, {"regex", "regexp", "regexes", "regexps", "re.sub", "re.match"}},
    {kSyntax, {"syntax", "shorthand", "equivalent", "idiomatic"}},
    {kPolite, {"please", "pls", "plz", "can", "could", "would", "you", "u", "quickly", "just", "hey", "hi", "how",
               "do", "i", "to", "me"}},
    // Words of real work in the other languages read.
    {kWork, {"erreur", "erreurs", "bogue", "plante", "planté", "échoue", "échouent", "échec", "refactorise",
             "refactoriser", "déboguer", "débogue", "concevoir", "conception", "pourquoi", "dissertation", "fallo",
             "falla", "fallan", "errores", "depurar", "depura", "refactoriza", "refactorizar", "diseña", "diseñar",
             "arquitectura", "revisa", "revisar", "tarda", "lento", "lenta", "fehler", "absturz", "stürzt",
             "schlägt", "fehlschlägt", "refaktoriere", "refaktorieren", "refaktorisieren", "entwirf", "entwerfen",
             "architektur", "warum", "langsam", "erro", "erros", "falha", "falhas", "trava", "travando", "refatorar",
             "refatore", "reescreva", "reescrever", "analise", "analisar", "arquitetura", "desempenho", "nuestra",
             "nuestro", "nuestros", "nosso", "nossa", "nossos", "unser", "unsere", "unserem", "unseren", "notre",
             "nos"}},
    {kHowToWord, {"comment", "cómo", "como", "wie"}},
    {kGreeting, {"salut", "ça", "va", "coucou", "merci", "bonsoir", "qué", "tal", "gracias", "buenas", "oi", "olá",
                 "tudo", "bem", "obrigado", "obrigada", "danke", "morgen", "abend", "grüß", "gott", "hallo"}},
    {kEnglish, {"the", "a", "an", "to", "of", "in", "on", "for", "with", "is", "are", "what", "how", "do", "does", "i",
                "my", "you", "your", "it", "this", "that", "and", "or", "from", "by", "can", "should", "me", "which",
                "at", "be", "all", "when", "if", "not", "there", "was", "what's", "whats", "without", "into", "some",
                "give", "write", "make", "get", "way", "much", "many", "long", "far"}},
    {kFrench, {"le", "la", "les", "un", "une", "des", "du", "de", "et", "est", "en", "pour", "dans", "avec", "sur",
               "que", "qui", "quoi", "quelle", "quel", "quels", "comment", "combien", "c'est", "je", "tu", "moi",
               "mon", "ma", "mes", "par", "pas", "ce", "cette", "ça", "l'", "d'", "font", "écris", "traduis",
               "entre", "différence", "fichier", "ligne", "chaîne", "petit", "très", "être"}},
    {kSpanish, {"el", "la", "los", "las", "un", "una", "unos", "de", "del", "y", "es", "en", "para", "por", "con",
                "que", "qué", "cómo", "cuál", "cuántos", "cuántas", "cuánto", "mi", "sobre", "dame", "escribe", "hacer",
                "son", "aquí", "desde", "también", "muy", "función", "cadena", "archivo", "carpeta"}},
    {kGerman, {"der", "die", "das", "ein", "eine", "einen", "und", "ist", "wie", "was", "ich", "mir", "mich", "mit",
               "für", "auf", "im", "in", "zu", "den", "dem", "von", "nach", "hat", "nicht", "wer", "bist", "du",
               "schreib", "schreibe", "heißt", "alle", "auch", "kann", "man", "lösche", "zeige", "datei", "dateien",
               "eines", "einer", "funktion", "ob"}},
    {kPortuguese, {"o", "a", "os", "as", "um", "uma", "de", "do", "da", "dos", "das", "e", "é", "em", "no", "na",
                   "para", "por", "com", "que", "qual", "como", "quanto", "quantos", "quantas", "meu", "minha", "não",
                   "você", "me", "dá", "sem", "função", "traduza", "escreva", "arquivo", "também", "tem"}},
    // Function words of languages the router does not read, chosen apart
    // from those above.
    {kOtherLanguage, {"posso", "sono", "della", "delle", "questo", "questa", "quanti", "scrivi", "riga", "che", "il",
                      "gli", "una", "per", "hoe", "een", "het", "ik", "wat", "van", "niet", "mijn", "zijn", "jak",
                      "się", "nie", "jest", "czy", "wszystkie", "bir", "nasıl", "için", "hur", "jag", "och", "att",
                      "är", "inte", "bagaimana", "cara", "yang", "dan", "saya", "ini", "verwijder"}},
};

// Words of real work, how-to and meta questions inside Chinese and Japanese
// text, which has no blanks between words.
struct CjkTerm {
  std::string_view text;
  std::uint32_t flags;
};

// Terms are searched as substrings of a run of characters, so a short term also matches inside
// longer words. The order matters for the reason text: the first kWork entry of this table found
// in a run is the one named, even if another stands earlier in the run.
const CjkTerm kCjkTerms[] = {
    {"重构", kWork}, {"报错", kWork}, {"错误", kWork}, {"调试", kWork}, {"泄漏", kWork}, {"死锁", kWork},
    {"架构", kWork}, {"设计", kWork}, {"为什么", kWork}, {"优化", kWork}, {"测试", kWork}, {"日志", kWork},
    {"论文", kWork}, {"性能", kWork}, {"崩溃", kWork}, {"我们的", kWork}, {"生产环境", kWork},
    {"リファクタ", kWork}, {"エラー", kWork}, {"バグ", kWork}, {"デバッグ", kWork}, {"設計", kWork},
    {"調査", kWork}, {"調べて", kWork}, {"なぜ", kWork}, {"テスト", kWork}, {"本番", kWork}, {"ログ", kWork},
    {"レポート", kWork}, {"リーク", kWork}, {"クラッシュ", kWork}, {"パフォーマンス", kWork},
    {"アーキテクチャ", kWork}, {"論文", kWork}, {"最適化", kWork},
    {"怎么", kHowToWord}, {"如何", kHowToWord}, {"怎样", kHowToWord}, {"方法", kHowToWord},
    {"には", kHowToWord}, {"どうやって", kHowToWord}, {"やり方", kHowToWord},
    {"你是谁", kMetaWord}, {"你是什么", kMetaWord}, {"あなたは誰", kMetaWord}, {"あなたはだれ", kMetaWord},
    {"你好", kGreeting}, {"谢谢", kGreeting}, {"早上好", kGreeting}, {"こんにちは", kGreeting},
    {"こんばんは", kGreeting}, {"おはよう", kGreeting}, {"ありがとう", kGreeting},
};

// Phrases match whole words in sequence with nothing between them: a sentence break, a code span
// or a path in the middle stops the match.
const PhraseList kPhrases[] = {
    {PhraseKind::Meta,
     {"who are you", "what are you", "what can you do", "what can you help with", "what can you help me with",
      "what do you do", "which model are you", "what model are you", "which model is this", "what model is this",
      "what model is running", "which llm", "what llm", "which ai", "what ai", "are you gpt", "are you chatgpt",
      "are you claude", "are you an ai", "are you a bot", "are you human", "are you a human", "are you real",
      "are you a robot", "your name", "who made you", "who created you", "who built you", "who trained you",
      "your capabilities", "your limitations", "your knowledge cutoff", "knowledge cutoff", "training cutoff",
      "what version are you", "which version are you", "are you local", "are you running locally",
      "are you running local", "are you running on", "how do you work", "what tools do you have",
      "what languages do you speak", "what languages do you know", "do you remember", "can you browse",
      "can you see images", "can you access the internet", "can you search the web", "can you run code",
      "are you free", "how smart are you", "how old are you", "are you sentient", "what are your limits",
      "what are you good at", "what are you able to", "tell me about yourself", "introduce yourself",
      "what is your context window", "how big is your context", "your context window", "what should i call you",
      "are you open source", "who is your creator", "what company made you", "are you the local model",
      "are you the remote model", "which provider", "what provider", "what model answers", "qui es-tu",
      "qui êtes-vous", "quién eres", "wer bist du", "wer sind sie", "quem é você", "quem és tu"}},
    {PhraseKind::Work,
     {"my code", "this code", "the code", "our code", "following code", "code below", "code above", "this function",
      "my function", "the function", "this method", "the method", "this class", "my class", "the class",
      "this component", "this file", "the file below", "this module", "this script", "my script", "this repo",
      "this project", "our project", "this codebase", "this app", "my app", "our app", "the app", "this service",
      "this test", "this bug", "pull request", "code review", "unit test", "test suite", "test case", "test cases",
      "stack trace", "write a function", "write a class", "write a script", "write a program", "write a test",
      "write me a", "write an", "write tests", "write unit", "write some", "build a", "build an", "build me",
      "create a function", "create a class", "create a component", "create an api", "create a new", "create a react",
      "add a feature", "add support", "add a new", "add an endpoint", "add a test", "add tests", "add error",
      "add logging", "why does my", "why is my", "why isn't my", "why doesn't my", "why do my", "why won't my",
      "doesn't work", "does not work", "not working", "isn't working", "stopped working", "won't work",
      "keeps failing", "walk me through the", "help me understand", "explain how", "explain this", "explain the",
      "how does this", "how does the", "how does our", "how does my", "what's wrong", "what is wrong",
      "memory leak", "race condition", "best practice", "best practices", "pros and cons", "compare the",
      "go through", "look at", "take a look", "clean up", "clean this", "speed up", "make it faster",
      "make this", "convert this", "port this", "translate this", "continue", "keep going", "go ahead",
      "do it", "next step", "the rest", "the tests", "the build", "the ci", "the pipeline", "the error",
      "the bug", "this error", "this output", "this log", "these errors",
      "this diff", "this change", "this pr", "my pr", "the pr", "the diff", "the changes", "these changes",
      "the migration", "the schema", "the frontend", "the backend",
      "the handler", "our config", "my config", "the repo",
      "the project", "write documentation", "write docs", "docs for", "document the",
      "plan for", "a plan", "an rfc", "design doc", "how should we", "should we", "what would you",
      "por qué", "por que", "when should i use", "which is better", "is it better", "what's better", "can you check",
      "check this", "does this look", "is this correct", "is this right", "sanity check",
      "what happens if", "what happens when", "in production", "in prod", "on prod", "for production",
      "scale to", "at scale", "step by step", "am i missing", "i'm missing", "edge cases", "edge case", "thread safe", "thread-safe"}},
    {PhraseKind::HowTo,
     {"how do i", "how do you", "how can i", "how would i", "how should i", "how to", "how i can", "how do we",
      "how can we", "command to", "command for", "commands to", "commands for", "command that", "what command",
      "which command", "what's the command", "whats the command", "what is the command", "is there a command",
      "is there a way to", "any way to", "way to", "one-liner", "one liner", "oneliner", "shortcut to", "shortcut for",
      "cli to", "quick way to", "easiest way to", "fastest way to", "best way to", "simplest way to", "i need to",
      "i want to", "can i", "need a command", "give me a command",
      "give me the command", "what's the syntax", "whats the syntax", "what is the syntax", "syntax for",
      "syntax to", "the syntax of"}},
    {PhraseKind::WhatDoes,
     {"what does", "what do", "what's", "whats", "what is", "meaning of", "what means", "explain", "difference between",
      "vs", "versus"}},
};
// clang-format on

struct Phrase {
  // Numbers from `Lexicon::id`, in the order of the text; never empty, because the constructor
  // reads the front one.
  std::vector<std::uint16_t> words;
  PhraseKind kind;
  // Views the literal in kPhrases. It is shown in the reason for work phrases and tells "what
  // does" from the other WhatDoes phrases.
  std::string_view text;
};

// Every word the rules know gets a number; a phrase is a row of numbers.
struct Lexicon {
  // The keys view the literals of the tables above, which live as long as the program. No key may
  // view a temporary string.
  std::unordered_map<std::string_view, std::uint16_t> ids;
  // Slot 0 stands for a word the rules do not know: no flags, no text, no phrases. `flags`,
  // `texts` and `by_first` are indexed by the same number and must grow together.
  std::vector<std::uint32_t> flags{0};
  std::vector<std::string_view> texts{""};
  std::vector<Phrase> phrases;
  // For each word, the indexes into `phrases` of those that begin with it, so a scan tries just
  // these and not the whole table.
  std::vector<std::vector<std::uint16_t>> by_first{{}};

  // Numbers a word on first sight and returns the old number afterwards. The next number is the
  // current size of `flags`; as slot 0 is taken, the first word gets 1. Numbers are 16 bits wide,
  // so the tables must stay below 65,536 distinct words.
  std::uint16_t id(std::string_view word) {
    auto [it, added] = ids.try_emplace(word, static_cast<std::uint16_t>(flags.size()));
    if (added) {
      flags.push_back(0);
      texts.push_back(word);
      by_first.emplace_back();
    }
    return it->second;
  }

  Lexicon() {
    for (const auto& list : kWords) {
      for (const auto word : list.words) {
        // `id` may grow `flags`, but it runs before the element is looked up, so the reference
        // that is written through is current.
        flags[id(word)] |= list.flags;
      }
    }
    for (const auto& term : kCjkTerms) {
      flags[id(term.text)] |= term.flags;
    }
    // A phrase word that stands in no word list still gets a number, with no flags. Without one,
    // "who" in "who are you" would read as 0 like any unknown word.
    for (const auto& list : kPhrases) {
      for (const auto text : list.phrases) {
        Phrase phrase{{}, list.kind, text};
        std::string_view rest = text;
        while (!rest.empty()) {
          // "how do i" is cut at its two blanks into three numbers and is then filed under the
          // number of "how".
          const auto blank = rest.find(' ');
          phrase.words.push_back(id(rest.substr(0, blank)));
          // The npos case needs its own branch: npos + 1 wraps to 0, which would keep `rest` as it
          // is and never end the loop.
          rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        }
        // The size before the push is the index this phrase is about to get. The line must stay
        // ahead of the move below, which empties `phrase.words`.
        by_first[phrase.words.front()].push_back(static_cast<std::uint16_t>(phrases.size()));
        phrases.push_back(std::move(phrase));
      }
    }
  }

  // Unlike `id`, adds nothing, so the shared lexicon stays constant after construction. Unknown
  // words give 0, whose slots exist and are blank, so callers index without a check.
  std::uint16_t find(std::string_view word) const {
    const auto it = ids.find(word);
    return it == ids.end() ? 0 : it->second;
  }
};

// Built on first use; C++ guarantees that threads arriving together wait for one construction.
const Lexicon& lexicon() {
  static const Lexicon instance;
  return instance;
}

// Context blocks that editor agents and chat clients wrap around what they
// attach to a user message; their content is not the user's words.
constexpr std::array<std::string_view, 30> kContextTags{
    "environment_details",
    "file",
    "files",
    "file_content",
    "context",
    "attachments",
    "attachment",
    "editorcontext",
    "editor_context",
    "selection",
    "code",
    "terminal",
    "terminal_output",
    "user_instructions",
    "reminder",
    "system-reminder",
    "repository",
    "current_file",
    "open_files",
    "workspace",
    "workspace_info",
    "diagnostics",
    "problems",
    "custom_instructions",
    "document",
    "documents",
    "source",
    "snippet",
    "git_diff",
    "search_results",
};

// Expects a name already in lower case, as the table is.
bool is_context_tag(std::string_view lowered) {
  for (const auto tag : kContextTags) {
    if (tag == lowered) {
      return true;
    }
  }
  return false;
}

// Code is a span in backticks. Thing is what is written but is no word, such as a path, an option
// or an identifier. Break marks the end of a sentence, line or block and keeps phrases from
// matching across it.
enum class TokenKind : std::uint8_t { Word, Code, Thing, Break };

struct Token {
  TokenKind kind;
  // Stays 0 for unknown words and for tokens that are not words. Code tokens do carry flags, but
  // no number.
  std::uint16_t id = 0;
  std::uint32_t flags = 0;
};

// What the user's own words of the last user message hold.
// The languages a request is told apart by; the last stands for every
// language the router does not read.
constexpr std::size_t kLanguageCount = 6;
// Its counter must match the last entry of `kBits` in `count_language`.
constexpr std::size_t kLanguageOther = kLanguageCount - 1;

struct OwnWords {
  // In reading order, without the text itself: the rules need just numbers and flags.
  std::vector<Token> tokens;
  // Filled alongside the tokens and used only when the scorer is asked or its input is wanted.
  Features features;
  // Function words met per language, and letters of scripts not read.
  std::array<std::size_t, kLanguageCount> languages{};
  // Letters of scripts such as Cyrillic or Hangul, counted only in pieces that turned out to be
  // words.
  std::size_t other_letters = 0;
  // Characters, not words; together with `kana` they tell whether the text is Chinese or Japanese.
  std::size_t han = 0;
  std::size_t kana = 0;
  // Words as read plus half the characters of Chinese and Japanese runs. Code spans and things are
  // not in it.
  std::size_t words = 0;
  std::size_t codes = 0;
  // Fenced blocks count with their fences, pasted lines without their newline. Text inside context
  // tags is not counted.
  std::size_t pasted_bytes = 0;
  std::size_t pasted_lines = 0;
  // Set once `words` passes kMaxWords. Reading stops then, so the other members describe only the
  // beginning of the text.
  bool long_text = false;
  bool question = false;
  // The message is output of a tool, sent as user text; the segment is not read further.
  bool tool_results = false;
  // An option such as "-rf" was written outside backticks. It lets "what does -p mean" pass as a
  // question about a command that is not named.
  bool flag_seen = false;
  bool regex_code = false;
};

enum class Script : std::uint8_t { Latin, Han, Kana, Other, Punctuation };

// The script of a code point outside ASCII, as far as the reading needs it:
// letters of Latin scripts, Chinese characters, Japanese kana, letters of
// other scripts, and everything else (punctuation, symbols, emoji).
Script script_of(char32_t cp) {
  // Leaves out the multiplication and division signs, which sit among the letters. Combining
  // accents belong here so that a letter and a separate accent stay in one word.
  if ((cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7) || (cp >= 0x300 && cp <= 0x36F) ||
      (cp >= 0x1E00 && cp <= 0x1EFF)) {
    return Script::Latin;
  }
  // What is left below 0x250 after the letters, such as "¿" and "«", cuts words apart.
  if (cp < 0x250) {
    return Script::Punctuation;
  }
  // The middle dot 0x30FB is left out because it separates words, while the long-vowel mark 0x30FC
  // stays in, so "エラー" is one run and can match its term.
  if ((cp >= 0x3040 && cp <= 0x30FF && cp != 0x30FB) || (cp >= 0x31F0 && cp <= 0x31FF) ||
      (cp >= 0xFF66 && cp <= 0xFF9F)) {
    return Script::Kana;
  }
  if ((cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF)) {
    return Script::Han;
  }
  // The ranges above must be tested first: this one takes everything below 0x2000 that they left
  // over.
  if (cp < 0x2000 || (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0x3130 && cp <= 0x318F)) {
    return Script::Other;  // Greek, Cyrillic, Hebrew, Arabic, Indic, Thai, Hangul, ...
  }
  return Script::Punctuation;
}

// Newline is missing on purpose: it ends a line and a sentence, and the reader handles it by
// itself.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Case-sensitive, so "ERROR" at the start of a log line matches where the same word inside a
// sentence does not.
bool starts_with_any(std::string_view line, std::initializer_list<std::string_view> prefixes) {
  for (const auto p : prefixes) {
    if (line.starts_with(p)) {
      return true;
    }
  }
  return false;
}

// Whether a line reads as pasted output rather than words: indented code,
// stack frames, log lines, compiler messages, shell transcripts, quotes.
bool looks_pasted(std::string_view line) {
  // Indentation is tested before it is trimmed. Four spaces or a tab mean code; up to three are
  // dropped and the line is judged by its text.
  if (line.starts_with('\t') || line.starts_with("    ")) {
    return true;
  }
  while (!line.empty() && line.front() == ' ') {
    line.remove_prefix(1);
  }
  // One match is enough, and the whole block up to the next blank line then counts as pasted, so a
  // prefix that also opens ordinary sentences would swallow the user's question.
  if (starts_with_any(
          line, {"Traceback", "File \"",    "npm ERR!",  "npm WARN",   "error[",       "error:",    "Error:", "ERROR",
                 "WARN",      "INFO",       "DEBUG",     "TRACE",      "FATAL",        "CRITICAL",  "panic:", "fatal:",
                 "warning:",  "thread '",   "Caused by", "goroutine ", "Exception in", ">>> ",      "$ ",     "> ",
                 "PS C:\\",   "at Object.", "at async ", "at new ",    "at process",   "at Module", "+++ ",   "--- ",
                 "@@ ",       "diff --git", "index ",    "==>",        "-->"})) {
    return true;
  }
  // "at f (file.js:1:2)" and the like.
  if (line.starts_with("at ") && line.find('(') != std::string_view::npos && line.find(')') != std::string_view::npos) {
    return true;
  }
  // Time stamps: 2024-05-01..., 12:30:01...
  if (line.size() >= 8 && is_digit(line[0]) && is_digit(line[1])) {
    // The length test above covers the highest index used here, 5. "2024-05-01" passes by its four
    // digits, dash and digit; "12:30:01" by its colons at 2 and 5.
    if ((is_digit(line[2]) && is_digit(line[3]) && line[4] == '-' && is_digit(line[5])) ||
        (line[2] == ':' && is_digit(line[3]) && is_digit(line[4]) && line[5] == ':')) {
      return true;
    }
  }
  // "[INFO] ...", "[2024-05-01 ...]": a bracket with no lower-case letter.
  if (line.starts_with('[')) {
    // The bracket must hold something and close before position 40. "[INFO]" closes at 5 and has
    // no small letter, so it is pasted; "[link](page)" has some and stays the user's own.
    const auto close = line.find(']');
    if (close != std::string_view::npos && close > 1 && close < 40) {
      bool lower_case = false;
      for (std::size_t i = 1; i < close; ++i) {
        lower_case = lower_case || (line[i] >= 'a' && line[i] <= 'z');
      }
      if (!lower_case) {
        return true;
      }
    }
  }
  // The first word is a source location ("src/app.ts:12:5") or an error
  // class ("TypeError:", "java.lang.NullPointerException:").
  const auto first = line.substr(0, line.find(' '));
  // In "src/app.ts:12:5" the head is "src/app.ts", a digit follows the colon and the head has a
  // dot or slash. A web address fails the digit test, since a slash follows its colon.
  if (const auto colon = first.find(':'); colon != std::string_view::npos && colon > 0) {
    const auto head = first.substr(0, colon);
    if (colon + 1 < first.size() && is_digit(first[colon + 1]) &&
        head.find_first_of("./\\") != std::string_view::npos) {
      return true;
    }
    // Needs the capital and the colon: "TypeError:" matches, "error" in a sentence does not.
    if (head.ends_with("Error") || head.ends_with("Exception")) {
      return true;
    }
  }
  return false;
}

// Inline code that reads as a regular expression.
bool looks_like_regex(std::string_view code) {
  // An anchor at either end is enough, before the search for typical pieces.
  if (code.starts_with('^') || code.ends_with('$')) {
    return true;
  }
  // Each piece is rare in ordinary code or shell text. A file pattern such as "*.txt" does not
  // match, because ".*" wants the dot first.
  for (const auto p : {"\\d", "\\w", "\\s", "\\b", "[^", "(?", ".*", ".+", "[a-z", "[A-Z", "[0-9", "{2,", "{1,"}) {
    if (code.find(p) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Turns text into tokens, counts and scorer features in a single pass. It holds references into
// the OwnWords it was given, which must stay in place while it reads. `read` may be called several
// times and adds to the same result.
class Reader {
 public:
  explicit Reader(OwnWords& out) : out_(out), lex_(lexicon()), features_(out.features) {}

  // Walks lines and characters with one index. At each line start it looks for a fence and then
  // for pasted text; the rest of the line goes to `inline_code`, `tag` or `token`. Each of these
  // moves the index forward, so the loop ends.
  void read(std::string_view s, bool first_segment) {
    if (first_segment) {
      // Text tool loops: "[execute_command for 'npm test'] Result:".
      const auto first_line = s.substr(0, s.find('\n'));
      // Both signs must be on the first line. The segment is left unread, and `decide` must test
      // `tool_results` before it counts words, or this would look like an empty message.
      if (first_line.starts_with('[') && first_line.find("] Result") != std::string_view::npos) {
        out_.tool_results = true;
        return;
      }
    }
    const std::size_t n = s.size();
    std::size_t i = 0;
    bool line_start = true;
    // Carries the verdict from one line to the next: the later lines of a stack trace or log often
    // do not look pasted by themselves.
    bool pasted_block = false;
    // `long_text` is looked at between tokens, so the token that passes the limit is still
    // finished.
    while (i < n && !out_.long_text) {
      if (line_start) {
        line_start = false;
        auto eol = s.find('\n', i);
        if (eol == std::string_view::npos) {
          eol = n;
        }
        const auto line = s.substr(i, eol - i);
        // Fences come before the test for pasted lines, because a blank line inside a fenced block
        // must not end it.
        if (const auto end = fence_end(s, i, line); end != 0) {
          out_.pasted_bytes += end - i;
          // The lines between the fences.
          const auto inside = std::count(s.begin() + static_cast<std::ptrdiff_t>(i),
                                         s.begin() + static_cast<std::ptrdiff_t>(end), '\n');
          out_.pasted_lines += static_cast<std::size_t>(inside > 1 ? inside - 1 : 0);
          // The words before and after the block are separate sentences, so no phrase may join
          // across it.
          push_break();
          i = end;
          line_start = true;
          continue;
        }
        // Ends the pasted block and does not skip the line: its newline is read below and leaves a
        // break.
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
          pasted_block = false;
        } else if (pasted_block || looks_pasted(line)) {
          // A pasted block runs to the next blank line.
          pasted_block = true;
          out_.pasted_bytes += line.size();
          ++out_.pasted_lines;
          push_break();
          // On a last line without a newline this goes one past the end, which the loop condition
          // accepts.
          i = eol + 1;
          line_start = true;
          continue;
        }
      }
      const char c = s[i];
      if (c == '\n') {
        push_break();
        ++i;
        line_start = true;
      } else if (is_space(c)) {
        ++i;
      } else if (c == '`') {
        i = inline_code(s, i);
      } else if (c == '<') {
        i = tag(s, i);
      } else {
        std::size_t j = i;
        // A '<' inside does not end the token, so "vector<int>" stays whole and becomes a thing,
        // while a '<' at the start of a token is tried as a tag.
        while (j < n && !is_space(s[j]) && s[j] != '\n' && s[j] != '`') {
          ++j;
        }
        token(s.substr(i, j - i));
        i = j;
      }
    }
  }

 private:
  // The features hear of every break; the tokens keep one in a row and none at the start, so a run
  // of blank lines leaves a single token.
  void push_break() {
    features_.sentence_break();
    if (!out_.tokens.empty() && out_.tokens.back().kind != TokenKind::Break) {
      out_.tokens.push_back({TokenKind::Break});
    }
  }

  // The end of a fenced block that starts this line (the end of the text when
  // it is never closed), or 0.
  static std::size_t fence_end(std::string_view s, std::size_t i, std::string_view line) {
    // Up to three spaces are allowed, as in Markdown. With four the line is indented code, which
    // `looks_pasted` catches.
    std::size_t indent = 0;
    while (indent < 3 && indent < line.size() && line[indent] == ' ') {
      ++indent;
    }
    const auto rest = line.substr(indent);
    if (!rest.starts_with("```") && !rest.starts_with("~~~")) {
      return 0;
    }
    // The same three marks have to close the block, so "~~~" inside a backtick fence is content.
    const std::string_view fence = rest.substr(0, 3);
    // Begins after the opening line, so its own marks and the language name are not taken for the
    // closing fence.
    std::size_t from = i + line.size();
    while (from < s.size()) {
      const auto at = s.find(fence, from);
      if (at == std::string_view::npos) {
        break;
      }
      // Steps back over blanks to see whether the marks open their line. Marks in the middle of a
      // line are content, and the search goes on behind them.
      std::size_t b = at;
      while (b > 0 && s[b - 1] == ' ') {
        --b;
      }
      if (b == 0 || s[b - 1] == '\n') {
        const auto eol = s.find('\n', at);
        // Takes in the rest of the closing line and its newline, so the reader resumes at a line
        // start.
        return eol == std::string_view::npos ? s.size() : eol + 1;
      }
      from = at + 3;
    }
    return s.size();
  }

  // A span opened by two backticks is closed by two, so single ones may stand inside. The result
  // is the index behind the closing run.
  std::size_t inline_code(std::string_view s, std::size_t i) {
    std::size_t run = 0;
    while (i + run < s.size() && s[i + run] == '`') {
      ++run;
    }
    const auto close = s.find(s.substr(i, run), i + run);
    if (close == std::string_view::npos) {
      // Without a closing run only the backticks are skipped, and what follows is read as ordinary
      // words.
      return i + run;
    }
    const auto code = s.substr(i + run, close - i - run);
    Token t{TokenKind::Code};
    // The command a code span starts with counts for "what does `cmd` do".
    const auto start = code.find_first_not_of(" $");
    if (start != std::string_view::npos) {
      auto first = code.substr(start);
      // "$ ls -la | wc" loses its prompt and is cut at the first blank, leaving "ls"; a pipe or
      // semicolon directly behind the name ends it too.
      first = first.substr(0, first.find_first_of(" \t\n|;"));
      std::string word;
      // Limits the copy for long spans. No command in the lists comes near 32 characters, so a cut
      // name matches nothing by accident.
      for (const char ch : first.substr(0, 32)) {
        word += lower(ch);
      }
      // Only the command flags survive: `why` or `test` in backticks is a name, and its kWork flag
      // must not veto the request.
      t.flags = lex_.flags[lex_.find(word)] & (kCommand | kCommandWord);
    }
    if (looks_like_regex(code)) {
      out_.regex_code = true;
    }
    out_.tokens.push_back(t);
    // Lets a message that is nothing but a code span pass the test for words of the user's own.
    ++out_.codes;
    features_.code();
    return close + run;
  }

  // Drops markup. A known context tag goes with all it holds; for other tags the text they wrap is
  // still read. The result is the index to go on from.
  std::size_t tag(std::string_view s, std::size_t i) {
    std::size_t j = i + 1;
    const bool closing = j < s.size() && s[j] == '/';
    if (closing) {
      ++j;
    }
    const std::size_t name_start = j;
    while (j < s.size() && (is_alpha(s[j]) || is_digit(s[j]) || s[j] == '_' || s[j] == '-' || s[j] == ':')) {
      ++j;
    }
    // A '<' with no tag name behind it, as in "a < b", is passed on as one character and becomes a
    // thing.
    if (j == name_start || !is_alpha(s[name_start])) {
      token(s.substr(i, 1));
      return i + 1;
    }
    const auto gt = s.find('>', j);
    // The distance limit keeps a comparison early in the text from pairing with a '>' far below
    // and losing everything between.
    if (gt == std::string_view::npos || gt - i > 512) {
      token(s.substr(i, 1));
      return i + 1;
    }
    const auto name = s.substr(name_start, j - name_start);
    std::string lowered;
    for (const char ch : name) {
      lowered += lower(ch);
    }
    // Comes before the decision on the content, so the words on both sides of a tag are separated
    // in either case.
    push_break();
    if (closing || s[gt - 1] == '/' || !is_context_tag(lowered)) {
      return gt + 1;  // the markup goes, what it wraps stays
    }
    // Built from the name as written, so "<File>" is closed by "</File>". The first such closing
    // tag ends the block.
    std::string end = "</";
    end += name;
    end += '>';
    const auto close = s.find(end, gt + 1);
    // An unclosed block takes the rest of the text.
    return close == std::string_view::npos ? s.size() : close + end.size();
  }

  // Strips quotes, brackets and emphasis around a token and learns from its closing marks whether
  // a sentence or a question ends here. A lone "?" leaves no word but still marks the question.
  void token(std::string_view raw) {
    while (!raw.empty() && std::string_view("\"'([{*_,").find(raw.front()) != std::string_view::npos) {
      raw.remove_prefix(1);
    }
    bool sentence_end = false;
    while (!raw.empty() && std::string_view("\"')]}.,;:!?*_").find(raw.back()) != std::string_view::npos) {
      if (raw.back() == '?') {
        out_.question = true;
      }
      // A comma is stripped but ends nothing, so a phrase may run across it.
      sentence_end = sentence_end || std::string_view(".;:!?").find(raw.back()) != std::string_view::npos;
      raw.remove_suffix(1);
    }
    if (!raw.empty()) {
      classify_token(raw);
    }
    if (sentence_end) {
      // Follows the word, because the break belongs behind it.
      push_break();
    }
  }

  // Cuts a token at Chinese and Japanese text and at punctuation outside
  // ASCII ("¿qué", "«bonne nuit»", "Python里怎么把列表倒序？"); the pieces between
  // are read as words or things.
  void classify_token(std::string_view raw) {
    std::size_t piece_start = 0;
    std::size_t i = 0;
    while (i < raw.size()) {
      // ASCII bytes never cut here; `piece` decides later whether they make a word.
      if (static_cast<unsigned char>(raw[i]) < 0x80) {
        ++i;
        continue;
      }
      const std::size_t length = base::utf8_sequence_length(raw, i);
      // A byte that starts no valid sequence is stepped over alone, which keeps the loop moving on
      // broken text.
      if (length == 0) {
        ++i;
        continue;
      }
      const char32_t cp = base::utf8_code_point(reinterpret_cast<const unsigned char*>(raw.data()) + i, length);
      const Script script = script_of(cp);
      // Letters of alphabets stay in the current piece, including those of scripts not read, which
      // `piece` counts.
      if (script == Script::Latin || script == Script::Other) {
        i += length;
        continue;
      }
      // In "Python里怎么" this hands over "Python" before the run begins. An empty piece is dropped
      // by `piece` itself.
      piece(raw.substr(piece_start, i - piece_start));
      if (script == Script::Han || script == Script::Kana) {
        std::size_t j = i;
        while (j < raw.size()) {
          const std::size_t l = base::utf8_sequence_length(raw, j);
          // Stops at ASCII and at broken bytes, so the run holds complete multi-byte characters
          // only, as `cjk_run` needs.
          if (l < 2) {
            break;
          }
          const Script s = script_of(base::utf8_code_point(reinterpret_cast<const unsigned char*>(raw.data()) + j, l));
          if (s != Script::Han && s != Script::Kana) {
            break;
          }
          j += l;
        }
        cjk_run(raw.substr(i, j - i));
        i = j;
      } else {
        // Full-width and ideographic question marks, stops and exclamation marks.
        if (cp == U'\uFF1F') {
          out_.question = true;
        }
        // Here commas do break, unlike the ASCII comma in `token`, since this text has no blanks
        // that would separate its parts.
        if (cp == U'\uFF1F' || cp == U'\u3002' || cp == U'\uFF01' || cp == U'\uFF0C' || cp == U'\u3001') {
          push_break();
        }
        i += length;
      }
      piece_start = i;
    }
    piece(raw.substr(piece_start));
  }

  // Trims again, because a cut can leave quotes and brackets at edges that were inside the token
  // before. Then the piece becomes one word, one thing or nothing.
  void piece(std::string_view raw) {
    while (!raw.empty() && std::string_view("\"'([{*_,").find(raw.front()) != std::string_view::npos) {
      raw.remove_prefix(1);
    }
    while (!raw.empty() && std::string_view("\"')]}.,;:!?*_").find(raw.back()) != std::string_view::npos) {
      raw.remove_suffix(1);
    }
    if (raw.empty()) {
      return;
    }
    // "-rf" and "--force" are options. A single dash goes on and is dropped below as a word
    // without letters.
    if (raw.front() == '-' && raw.size() > 1) {
      out_.flag_seen = true;
      thing();
      return;
    }
    // Words are letters, digits, apostrophes and inner hyphens ("one-liner",
    // "ssh-keygen"); "c++" and "c#" keep their tail. Anything else (paths,
    // file names, URLs, identifiers, expressions) is a thing, not a word.
    std::string word;
    word.reserve(raw.size());
    // Kept local until the piece has proved to be a word: a path with Cyrillic letters must not
    // make the request look Russian.
    std::size_t other_letters = 0;
    bool other_marks = false;
    for (std::size_t k = 0; k < raw.size(); ++k) {
      const auto ch = static_cast<unsigned char>(raw[k]);
      if (ch >= 0x80) {
        const std::size_t length = base::utf8_sequence_length(raw, k);
        if (length == 0) {
          // Keeps the broken byte; the word then simply matches nothing in the lexicon.
          word += raw[k];
          continue;
        }
        const char32_t cp = base::utf8_code_point(reinterpret_cast<const unsigned char*>(raw.data()) + k, length);
        if (cp == U'\u2019') {
          word += '\'';  // RIGHT SINGLE QUOTATION MARK reads as an apostrophe
        } else if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) {
          // Latin-1 capitals: one bit apart from their small letters.
          word += static_cast<char>(raw[k]);
          // "É" is C3 89 in UTF-8; setting the bit 0x20 in its second byte gives C3 A9, "é". The
          // second byte exists, since these code points take two.
          word += static_cast<char>(static_cast<unsigned char>(raw[k + 1]) | 0x20);
        } else {
          // Kept as written: capitals beyond Latin-1 are not folded.
          word.append(raw.substr(k, length));
          if (script_of(cp) == Script::Other) {
            ++other_letters;
          }
          // Letters only languages the router does not read use (ą, ł, ş, ı, å, ø, ő).
          other_marks = other_marks || cp == 0x105 || cp == 0x119 || cp == 0x142 || cp == 0x144 || cp == 0x15B ||
                        cp == 0x17A || cp == 0x17C || cp == 0x107 || cp == 0x15F || cp == 0x11F || cp == 0x131 ||
                        cp == 0xE5 || cp == 0xF8 || cp == 0xE6 || cp == 0x151 || cp == 0x171;
        }
        // The loop header adds the last step.
        k += length - 1;
      } else if (is_alpha(raw[k]) || is_digit(raw[k]) || raw[k] == '\'' || raw[k] == '-') {
        word += lower(raw[k]);
      } else if ((raw[k] == '+' || raw[k] == '#') && k > 0 &&
                 raw.find_first_not_of("+#", k) == std::string_view::npos) {
        // Allowed only where nothing but these signs follows: "c++" and "f#" are words, "a+b" is a
        // thing.
        word += raw[k];
      } else {
        // One foreign character makes the whole piece a thing: "src/app.ts" and "foo_bar" give no
        // partial words.
        thing();
        return;
      }
    }
    // Only joining signs are left, such as a lone dash between words. It leaves no token, so
    // phrases match across it.
    if (word.find_first_not_of("'-+#") == std::string::npos) {
      return;
    }
    out_.other_letters += other_letters;
    if (other_marks) {
      // Once per word, however many such letters it has.
      ++out_.languages[kLanguageOther];
    }
    const auto id = lex_.find(word);
    const std::uint32_t flags = lex_.flags[id];
    count_language(flags);
    out_.tokens.push_back({TokenKind::Word, id, flags});
    // The sixty-first word sets it; exactly kMaxWords still pass.
    if (++out_.words > kMaxWords) {
      out_.long_text = true;
    }
    // Unknown words are reported too, with flags of 0.
    features_.word(word, flags);
  }

  // A run of Chinese or Japanese characters: the terms it holds count as
  // words of their kind, and every two characters as one word of length.
  void cjk_run(std::string_view run) {
    std::size_t characters = 0;
    // The step is never 0, because `classify_token` puts only valid multi-byte characters into a
    // run.
    for (std::size_t k = 0; k < run.size(); k += base::utf8_sequence_length(run, k)) {
      ++characters;
      const auto cp = base::utf8_code_point(reinterpret_cast<const unsigned char*>(run.data()) + k,
                                            base::utf8_sequence_length(run, k));
      if (script_of(cp) == Script::Kana) {
        ++out_.kana;
      } else {
        ++out_.han;
      }
    }
    std::uint32_t flags = 0;
    std::uint16_t id = 0;  // the first term of real work, for the reason
    for (const auto& term : kCjkTerms) {
      // The terms of one run add up: a run with "怎么" and "报错" is both a how-to question and work,
      // and work wins in `decide`.
      if (run.find(term.text) != std::string_view::npos) {
        flags |= term.flags;
        if (id == 0 && (term.flags & kWork) != 0) {
          // Stays 0 when no work term is found. `scan` reads the text of this number only for
          // tokens with kWork.
          id = lex_.find(term.text);
        }
      }
    }
    // A greeting only when the run is nothing else.
    if ((flags & kGreeting) != 0) {
      // "你好" alone is a greeting; in "你好世界" the term is only a part and the flag is taken away
      // again. Otherwise a request that opens politely would pass as small talk.
      bool whole = false;
      for (const auto& term : kCjkTerms) {
        whole = whole || ((term.flags & kGreeting) != 0 && term.text == run);
      }
      if (!whole) {
        flags &= ~kGreeting;
      }
    }
    out_.tokens.push_back({TokenKind::Word, id, flags});
    // Rounds up: five characters count as three words, one as one.
    out_.words += (characters + 1) / 2;
    if (out_.words > kMaxWords) {
      out_.long_text = true;
    }
    features_.cjk(run, flags);
  }

  // Adds nothing to `words`, so a message made only of paths or options has no words of the user's
  // own.
  void thing() {
    out_.tokens.push_back({TokenKind::Thing});
    features_.thing();
  }

  void count_language(std::uint32_t flags) {
    // In the order of `OwnWords::languages`. A word shared by several languages, such as "la" or
    // "de", counts for each of them.
    constexpr std::uint32_t kBits[kLanguageCount] = {kEnglish, kFrench, kSpanish, kGerman, kPortuguese, kOtherLanguage};
    for (std::size_t l = 0; l < kLanguageCount; ++l) {
      if ((flags & kBits[l]) != 0) {
        ++out_.languages[l];
      }
    }
  }

  OwnWords& out_;
  const Lexicon& lex_;
  Features& features_;
};

// Takes plain text or a list of parts, of which only the text parts are read. Without content the
// result is empty.
OwnWords read_own_words(const types::ChatMessage& message) {
  OwnWords out;
  Reader reader(out);
  if (!message.content) {
    return out;
  }
  if (const auto* text = std::get_if<std::string>(&*message.content)) {
    reader.read(*text, true);
  } else if (const auto* parts = std::get_if<std::vector<types::ContentPart>>(&*message.content)) {
    bool first = true;
    for (const auto& part : *parts) {
      if (const auto* text = std::get_if<types::TextPart>(&part)) {
        // The tool-result test applies to the first text part, even if other kinds of parts stand
        // before it.
        reader.read(text->text, first);
        first = false;
        // Keeps a phrase from joining the end of one part to the start of the next.
        out.tokens.push_back({TokenKind::Break});
      }
    }
  }
  // Given last, because length and question are known only once all parts are read.
  out.features.length(out.words);
  if (out.question) {
    out.features.question();
  }
  return out;
}

types::IntentClassification result(Intent intent, float confidence, std::string reason) {
  return types::IntentClassification{intent, confidence, std::move(reason)};
}

// The common way out for everything not to be answered locally; callers tell the cases apart by
// the reason.
types::IntentClassification not_local(std::string reason) { return result(Intent::Unknown, kNone, std::move(reason)); }

// Agents that call tools through a text protocol describe the tools in
// their system prompt; the answer then is a tool call too.
bool describes_tools(const std::optional<types::MessageContent>& content) {
  // Looks for each marker anywhere in the text, with exact case.
  const auto text = types::text_content(content);
  for (const std::string_view marker : {"TOOL USE", "# Tools", "<tools>", "<tool_call>", "<function_calls>"}) {
    if (text.find(marker) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

// True only for the plain string "none". An absent choice, or one given in another form, leaves
// tools allowed.
bool forbids_tools(const types::ChatCompletionRequest& request) {
  const auto* choice = request.tool_choice ? std::get_if<std::string>(&*request.tool_choice) : nullptr;
  return choice != nullptr && *choice == "none";
}

// Gives the reason why the conversation as a whole must not be answered locally, or an empty view
// if nothing stands against it. It looks at every message, not just the last, and its reasons are
// literals that callers may keep.
std::string_view local_gate(const types::ChatCompletionRequest& request, const CarefulLimits& limits) {
  for (const auto& m : request.messages) {
    // A tool message, a call id or a non-empty list of calls each suffices. An empty list counts
    // as no calls.
    if (m.role == MessageRole::Tool || m.tool_call_id || (m.tool_calls && !m.tool_calls->empty())) {
      return "careful: tool-call history in the conversation";
    }
  }
  // Offered tools are harmless when the local model supports them or when the request forbids
  // their use.
  if (request.tools && !request.tools->empty() && !limits.supports_tools && !forbids_tools(request)) {
    return "careful: tools offered and llm.supports_tools is false";
  }
  // As the local road measures: system texts, then every other message at
  // its length plus 200, against twice the budget; the kept part must start
  // at a user message.
  const std::uint64_t allowance = limits.budget > UINT64_MAX / 2 ? UINT64_MAX : limits.budget * 2;
  // Compared after each addition, so the loop ends at the first message that goes over. The
  // allowance above is capped where doubling the budget would wrap.
  std::uint64_t total = 0;
  bool seen_other = false;
  for (const auto& m : request.messages) {
    const bool system = m.role == MessageRole::System || m.role == MessageRole::Developer;
    // Only the first message that is neither system nor developer is checked for its role; later
    // ones may be of other roles.
    if (!system && !seen_other) {
      seen_other = true;
      if (m.role != MessageRole::User) {
        return "careful: conversation does not start at a user message";
      }
    }
    // With a budget of 1,000 the allowance is 2,000. A system text of 500 and two messages of 700
    // come to 500 + 900 + 900 = 2,300 and do not fit, though the texts alone are 1,900.
    total += types::text_length(m.content) + (system ? 0 : 200);
    if (total > allowance) {
      return "careful: conversation does not fit the local budget without trimming";
    }
  }
  // A tool choice of "none" does not lift this gate, since a text protocol takes no notice of that
  // field.
  if (!limits.supports_tools) {
    for (const auto& m : request.messages) {
      if ((m.role == MessageRole::System || m.role == MessageRole::Developer) && describes_tools(m.content)) {
        return "careful: tools described in the system prompt and llm.supports_tools is false";
      }
    }
  }
  return {};
}

namespace {

// What the rules ask about the tokens, gathered in one pass by `scan` and only read by `decide`.
struct Seen {
  // All word flags joined. A rule on two flags therefore asks whether both occur somewhere, not
  // whether they stand together.
  std::uint32_t flags = 0;
  // Kept apart from `flags` because a kCommandWord in backticks is surely a command, while "find"
  // or "make" in a sentence may be plain English.
  std::uint32_t code_flags = 0;
  bool meta = false;
  bool how_to = false;
  bool what_does = false;
  bool what_name_does = false;  // "what does X do"
  // Empty means no work was found; otherwise it is quoted in the reason.
  std::string_view work;        // the first work word or phrase
  // Starts true and is cleared by the first code span, thing or word that is no greeting.
  bool all_greeting = true;
  bool imperative = false;
};

// Joins the flags of all tokens and tries the phrases at each word. It decides nothing itself, so
// the order of the rules stays in one place, in `decide`.
Seen scan(const OwnWords& own) {
  const Lexicon& lex = lexicon();
  Seen seen;
  const auto& tokens = own.tokens;
  // True while only polite openers have been met. In "can you kill the process", "can" and "you"
  // keep it and "kill" is then taken as the opening verb.
  bool first_word = true;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == TokenKind::Code) {
      seen.code_flags |= t.flags;
      seen.all_greeting = false;
      continue;
    }
    if (t.kind != TokenKind::Word) {
      // Breaks leave a greeting intact, as in "Hi! Thanks.", while a path or an option ends it.
      seen.all_greeting = seen.all_greeting && t.kind == TokenKind::Break;
      continue;
    }
    seen.flags |= t.flags;
    seen.all_greeting = seen.all_greeting && (t.flags & kGreeting) != 0;
    if (first_word && (t.flags & (kImperative | kCommand)) != 0) {
      seen.imperative = true;
    }
    // Also ends once the verb is found, so nothing later in the text can count as an opening.
    first_word = first_word && (t.flags & kPolite) != 0 && !seen.imperative;
    if (seen.work.empty() && (t.flags & kWork) != 0) {
      seen.work = lex.texts[t.id];
    }
    seen.meta = seen.meta || (t.flags & kMetaWord) != 0;
    seen.how_to = seen.how_to || (t.flags & kHowToWord) != 0;
    // Unknown words have number 0, whose list is empty, so they cost nothing here.
    for (const auto p : lex.by_first[t.id]) {
      const Phrase& phrase = lex.phrases[p];
      // Tested before the comparison, so a phrase longer than the remaining tokens never reads
      // past the end.
      bool match = i + phrase.words.size() <= tokens.size();
      for (std::size_t k = 0; match && k < phrase.words.size(); ++k) {
        // The kind is compared too: breaks, spans and things are not words and interrupt a phrase.
        match = tokens[i + k].kind == TokenKind::Word && tokens[i + k].id == phrase.words[k];
      }
      if (!match) {
        continue;
      }
      switch (phrase.kind) {
        case PhraseKind::Meta:
          seen.meta = true;
          break;
        case PhraseKind::Work:
          // The earliest hit is kept, and a single word is looked at before the phrases that start
          // with it.
          if (seen.work.empty()) {
            seen.work = phrase.text;
          }
          break;
        case PhraseKind::HowTo:
          seen.how_to = true;
          break;
        case PhraseKind::WhatDoes:
          seen.what_does = true;
          if (phrase.text == "what does") {
            const auto do_id = lex.find("do");
            // Looks at the four tokens behind "what does": in "what does frobnicate do" the "do"
            // is token 3. The limit keeps a "do" from a later part of the message out.
            for (std::size_t k = i + 2; k < tokens.size() && k < i + 6; ++k) {
              seen.what_name_does = seen.what_name_does || (tokens[k].kind == TokenKind::Word && tokens[k].id == do_id);
            }
          }
          break;
      }
    }
  }
  return seen;
}

// A request in a script or a language the router has no words for.
bool language_not_read(const OwnWords& own) {
  const std::size_t cjk = own.han + own.kana;
  // One foreign letter, such as a Greek symbol in a formula, is tolerated. From two on they
  // decide, unless Chinese and Japanese characters outnumber them.
  if (own.other_letters >= 2 && own.other_letters >= cjk) {
    return true;
  }
  // Chinese and Japanese count as read, because kCjkTerms has words for them.
  if (cjk > 0) {
    return false;
  }
  const auto& counts = own.languages;
  // The last counter stays out of the maximum, as it is what the maximum is compared with.
  const std::size_t read = *std::max_element(counts.begin(), counts.begin() + kLanguageOther);
  // A tie counts as readable, and so does a text without any known function word, where both are
  // 0. "come posso" has one word of an unread language and none of the others, so it is turned
  // away.
  return counts[kLanguageOther] > read;
}

// When `open` is set, the classification is the fallback for a scorer that does not decide either.
struct Decision {
  types::IntentClassification classification;
  bool open = false;  // no gate or rule decided: the scorer may
};

Decision decided(types::IntentClassification classification) { return Decision{std::move(classification), false}; }

// The pointer leads into the request and is valid as long as its messages are not changed.
const types::ChatMessage* last_user_message(const types::ChatCompletionRequest& request) {
  for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it) {
    if (it->role == MessageRole::User) {
      return &*it;
    }
  }
  return nullptr;
}

// Runs the gates and rules from the most general to the most special; the first that applies
// decides, so moving one changes results. `own` is filled only once the conversation gates and the
// side-request test are passed, and stays as given before that.
Decision decide(const types::ChatCompletionRequest& request, const CarefulLimits& limits, OwnWords& own) {
  const types::ChatMessage* last_user = last_user_message(request);
  if (last_user == nullptr) {
    return decided(not_local("careful: no user message"));
  }
  // Comes before the side-request test, so a side request that carries tool history or does not
  // fit is refused as well.
  if (const auto closed = local_gate(request, limits); !closed.empty()) {
    return decided(not_local(std::string(closed)));
  }
  // An agent's side request hands over a text (a conversation, a diff, a
  // message) whose words are not a question of the user's own.
  if (const SideKind side = side_request(request); side != SideKind::None) {
    return decided(result(Intent::Housekeeping, kSure, "careful: side request: " + std::string(side_kind_name(side))));
  }

  own = read_own_words(*last_user);
  if (own.tool_results) {
    return decided(not_local("careful: tool results in the user message"));
  }
  // Has to precede the rules on counts: reading stopped early, so the counts cover only part of
  // the message.
  if (own.long_text) {
    return decided(not_local("careful: long request"));
  }
  // A message of paths, options or pasted text alone says nothing about what is wanted.
  if (own.words == 0 && own.codes == 0) {
    return decided(not_local("careful: no words of the user's own"));
  }
  if (own.pasted_bytes > kMaxPastedBytes || own.pasted_lines > kMaxPastedLines) {
    return decided(not_local("careful: pasted code or logs"));
  }
  if (language_not_read(own)) {
    return decided(not_local("careful: written in a language the router does not read"));
  }
  const Seen seen = scan(own);
  if (!seen.work.empty()) {
    return decided(not_local("careful: coding work (\"" + std::string(seen.work) + "\")"));
  }
  if (seen.meta) {
    return decided(result(Intent::Meta, kMeta, "careful: question about the assistant"));
  }
  // A pasted line next to "hi" means that something is wanted, so it is no greeting.
  if (seen.all_greeting && own.words > 0 && own.words <= kMaxGreetingWords && own.pasted_lines == 0) {
    return decided(result(Intent::Meta, kMeta, "careful: greeting"));
  }

  // A word like "find" outside backticks does not count as a command here; it can still help as a
  // shell verb.
  const bool command = (seen.flags & kCommand) != 0 || (seen.code_flags & (kCommand | kCommandWord)) != 0;
  // A word in both lists, such as "mount", meets both halves alone.
  const bool verb_object = (seen.flags & kShellVerb) != 0 && (seen.flags & kShellObject) != 0;
  // Meets "what does chmod do" by its command and "what does -p mean" by its option.
  if (seen.what_does && (command || own.flag_seen) && own.words <= kMaxCommandQuestionWords) {
    return decided(result(Intent::Shell, kSure, "careful: what a command does"));
  }
  if (seen.how_to && (command || verb_object)) {
    return decided(result(Intent::Shell, kSure, "careful: shell how-to question"));
  }
  // An order with pasted output after it is about that output.
  if (seen.imperative && (command || verb_object) && own.words <= kMaxImperativeWords && own.pasted_lines == 0) {
    // "please kill the process on port 8080" ends here: seven words, "kill" behind a polite opener
    // and "process" as its object.
    return decided(result(Intent::Shell, kSure, "careful: short shell request"));
  }
  // Takes what the phrases miss, such as "is rsync faster than scp?". The question mark is
  // required, since a statement that mentions a command may be about anything.
  if (command && own.question && own.words <= kMaxCommandQuestionWords) {
    return decided(result(Intent::Shell, kSure, "careful: short question about a command"));
  }
  // "what does X do" of a name no rule knows asks about the user's own code.
  if (seen.what_name_does && !command) {
    // Comes after the command rules and before the syntax rules, so that a language name in the
    // question cannot turn it into a syntax question.
    return decided(not_local("careful: what an unknown name does"));
  }
  // The word "regex" is enough. An expression in backticks needs a question beside it, because by
  // itself it does not say what is wanted.
  if (((seen.flags & kRegex) != 0 || (own.regex_code && (seen.what_does || own.question))) &&
      own.words <= kMaxSyntaxWords) {
    return decided(result(Intent::SimpleCode, kSure, "careful: small regex question"));
  }
  // Needs a sign of a question and a language or construct: "what's a lambda in python" has both,
  // "python lambda" has only the second.
  if ((seen.how_to || seen.what_does || (seen.flags & kSyntax) != 0) && (seen.flags & (kLanguage | kConstruct)) != 0 &&
      own.words <= kMaxSyntaxWords) {
    return decided(result(Intent::SimpleCode, kSure, "careful: small syntax question"));
  }
  // One word is too little to go by ("summarize", "hmm").
  return Decision{not_local("careful: no rule matched"), own.words >= 2};
}

}  // namespace

// Asks the rules first and the scorer only when they leave the request open, so the scorer never
// overturns a rule or a gate.
types::IntentClassification classify_careful(const types::ChatCompletionRequest& request, const CarefulLimits& limits) {
  OwnWords own;
  Decision decision = decide(request, limits, own);
  if (!decision.open) {
    return std::move(decision.classification);
  }
  const Score scored = score(own.features.hashes());
  // Below the threshold the fallback from `decide` stands: Unknown, with the reason that no rule
  // matched.
  if (scored.probability < score_threshold()) {
    return std::move(decision.classification);
  }
  switch (scored.best) {
    case ScoredClass::Shell:
      return result(Intent::Shell, kSure, "careful: scored as a shell question");
    case ScoredClass::SimpleCode:
      return result(Intent::SimpleCode, kSure, "careful: scored as a small code question");
    case ScoredClass::Meta:
      return result(Intent::Meta, kMeta, "careful: scored as a question about the assistant");
    case ScoredClass::General:
      // The rules themselves never give this intent; it comes from the scorer alone.
      return result(Intent::General, kSure, "careful: scored as an everyday question");
    // Shares the fallback below, so a request scored as remote is reported like one that scored
    // too low.
    case ScoredClass::Remote:
      break;
  }
  return std::move(decision.classification);
}

// Gives the decision of the rules without the scorer's, whether it was left open, and the hashes
// the scorer would have been given. A request closed by an earlier gate has the hashes of an empty
// reading.
CarefulReading read_careful(const types::ChatCompletionRequest& request, const CarefulLimits& limits) {
  OwnWords own;
  Decision decision = decide(request, limits, own);
  // A side request is decided before the user's words are read; the
  // scorer's training reads them all the same, as for any other request.
  if (decision.classification.intent == Intent::Housekeeping) {
    // The pointer is not null here: `decide` gives Housekeeping only after it has found a user
    // message.
    own = read_own_words(*last_user_message(request));
  }
  return CarefulReading{std::move(decision.classification), decision.open, own.features.hashes()};
}

}  // namespace wardline::intent
