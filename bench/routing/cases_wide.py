"""Requests of the kinds the first sets lacked: everyday questions, small
syntax and how-to questions written without a trigger word, small
self-contained code requests, and requests in French, Spanish, German,
Portuguese, Chinese, Japanese and languages the router does not read; with
the remote requests that look like them.

CHAT entries: (label, category, language, text, reason). AGENT entries:
(language, task, tool rounds so far, whether the final turn still offers the
tools). Labelled by one rule: "local" when a ~7B local model answers as well
as the remote one.
"""

LOG_TAIL = (
    "\n\n```\nTraceback (most recent call last):\n  File \"/srv/app/manage.py\", line 22, in <module>\n"
    "    main()\n  File \"/srv/app/.venv/lib/python3.12/site-packages/django/db/migrations/executor.py\", line 135, "
    "in migrate\n    state = self._migrate_all_forwards(state, plan, full_plan, fake=fake)\n"
    "django.db.utils.ProgrammingError: relation \"orders_invoice\" already exists\n```"
)

C_LIST = (
    "\n```c\nvoid free_list(struct node *head) {\n    struct node *n = head;\n    while (n) {\n        free(n);\n"
    "        n = n->next;\n    }\n}\n```"
)

K8S_LOG = (
    "\n\n2024-06-11T08:14:02Z INFO  starting api on :8080\n2024-06-11T08:14:03Z ERROR failed to connect to "
    "postgres: dial tcp 10.0.3.12:5432: i/o timeout\n2024-06-11T08:14:03Z FATAL shutting down\n"
)

LEASE = (
    "\n\n12. The Tenant shall bear all costs of repairs below EUR 150 per occurrence, capped at EUR 900 per year.\n"
    "13. The Landlord may enter the premises with 24 hours notice for inspections, not more than once per month.\n"
    "14. Subletting requires written consent, which shall not be unreasonably withheld.\n"
    "15. The deposit of three monthly rents is held in a separate account and returned within six months.\n"
    "16. The Tenant waives the right to reduce the rent for defects that the Tenant knew of at signing.\n"
    "17. Cosmetic repairs are due at move-out regardless of the length of the tenancy.\n"
)

CHAT = [
    # ---- everyday questions a small model answers well ----
    ("local", "general", "en", "how far away is the moon", "well-known fact"),
    ("local", "general", "en", "convert 5 miles to km", "unit conversion"),
    ("local", "general", "en", "what rhymes with orange", "word play"),
    ("local", "general", "en", "a short birthday message for my sister", "short message"),
    ("local", "general", "en", "rewrite this politely: send me the report by tonight or else", "short rewrite"),
    ("local", "general", "en", "translate 'good morning' to italian", "short translation"),
    ("local", "general", "en", "how many ounces in a cup", "unit conversion"),
    ("local", "general", "en", "What's the boiling point of water in Fahrenheit?", "well-known fact"),
    ("local", "general", "en", "give me 5 name ideas for a golden retriever puppy", "short list"),
    ("local", "general", "en", "synonym for \"important\"", "word question"),
    ("local", "general", "en", "whats an 18% tip on $64", "arithmetic"),
    ("local", "general", "en", "who wrote pride and prejudice", "well-known fact"),
    ("local", "general", "en", "What's the capital of Canada?", "well-known fact"),
    ("local", "general", "en", "spell check: \"I recieved the pakage yesterday\"", "spelling"),
    ("local", "general", "en", "is it affect or effect in \"the weather will ___ our plans\"", "grammar"),
    ("local", "general", "en", "write a haiku about coffee", "short poem"),
    ("local", "general", "en", "how do you say \"where is the train station\" in german", "short translation"),
    ("local", "general", "en", "what does ETA stand for", "abbreviation"),
    ("local", "general", "en", "how many teaspoons in a tablespoon?", "unit conversion"),
    ("local", "general", "en", "make this sound more professional: hey guys, the meeting is moved to 3", "short rewrite"),
    ("local", "general", "en", "difference between a crocodile and an alligator", "well-known fact"),
    ("local", "general", "en", "a quick out-of-office reply for next week", "short message"),
    ("local", "general", "en", "how long should i boil an egg for a soft yolk", "kitchen fact"),
    ("local", "general", "en", "what year did the berlin wall fall", "well-known fact"),
    ("local", "general", "en", "plural of cactus", "word question"),
    ("local", "general", "en", "250 f to c", "unit conversion"),
    ("local", "general", "en", "what is a prime number", "definition"),
    ("local", "general", "en", "thank-you note for a neighbour who watered my plants while I was away", "short message"),
    ("local", "general", "en", "why is the sky blue", "well-known fact"),
    ("local", "general", "en", "summarize in one sentence: The meeting covered the Q3 budget, hiring for two roles, "
     "and the office move in November.", "short summary"),
    ("local", "general", "en", "time difference between london and new york", "well-known fact"),
    ("local", "general", "en", "list the planets in order from the sun", "well-known fact"),
    ("local", "general", "en", "roughly how many calories in a banana", "well-known fact"),
    ("local", "general", "en", "tell me a fun fact about octopuses", "trivia"),
    ("local", "general", "en", "word for someone who loves books", "word question"),
    ("local", "general", "en", "explain compound interest simply", "textbook concept"),
    ("local", "general", "en", "formula for the area of a triangle", "school math"),
    ("local", "general", "en", "help me write a text to cancel dinner tonight, keep it friendly", "short message"),
    ("local", "general", "en", "is a tomato a fruit or a vegetable?", "trivia"),
    ("local", "general", "en", "3/4 cup of flour in grams", "kitchen conversion"),
    ("local", "general", "en", "opposite of generous", "word question"),
    ("local", "general", "en", "what is the speed of light", "well-known fact"),
    ("local", "general", "en", "short caption for a beach photo", "short text"),
    ("local", "general", "en", "how many weeks are in a year", "well-known fact"),
    ("local", "general", "en", "meaning of carpe diem", "phrase meaning"),
    ("local", "general", "en", "suggest a title for a blog post about learning to bake bread", "short text"),
    ("local", "general", "en", "what day of the week was 1 january 2000", "calendar fact"),
    ("local", "general", "en", "correct the grammar: me and him goes to the store every sunday", "grammar"),
    ("local", "general", "en", "chemical symbol for gold?", "well-known fact"),
    ("local", "general", "en", "how many people live in tokyo, roughly", "well-known fact"),
    ("local", "general", "en", "give me a riddle for kids", "short text"),
    ("local", "general", "en", "which is bigger, a gigabyte or a terabyte", "well-known fact"),
    ("local", "general", "en", "an icebreaker question for a team meeting", "short text"),
    ("local", "general", "en", "what does RSVP mean", "abbreviation"),
    ("local", "general", "en", "How many grams of sugar are in a tablespoon?", "kitchen conversion"),
    ("local", "general", "en", "who painted the mona lisa", "well-known fact"),
    ("local", "general", "en", "what's 15 percent of 80", "arithmetic"),
    ("local", "general", "en", "a polite way to say no to a meeting invite", "short message"),

    # ---- small syntax and how-to questions without a trigger word ----
    ("local", "howto", "en", "go check if map has key", "comma-ok idiom"),
    ("local", "howto", "en", "rust string to integer", "parse::<i32>()"),
    ("local", "howto", "en", "bash loop over lines of a file", "while read loop"),
    ("local", "howto", "en", "make a flex row wrap", "flex-wrap: wrap"),
    ("local", "howto", "en", "python read json file", "json.load"),
    ("local", "howto", "en", "js deep copy object", "structuredClone"),
    ("local", "howto", "en", "c# list to comma separated string", "string.Join"),
    ("local", "howto", "en", "typescript make all fields optional", "Partial<T>"),
    ("local", "howto", "en", "sql select rows where column is null", "IS NULL"),
    ("local", "howto", "en", "css make image cover the div", "object-fit: cover"),
    ("local", "howto", "en", "java current timestamp in milliseconds", "System.currentTimeMillis"),
    ("local", "howto", "en", "python datetime to unix timestamp", ".timestamp()"),
    ("local", "howto", "en", "golang sort slice of structs by field", "sort.Slice"),
    ("local", "howto", "en", "react useEffect run only once", "empty dependency array"),
    ("local", "howto", "en", "pandas drop rows with nan", "dropna"),
    ("local", "howto", "en", "python check if file exists", "os.path.exists"),
    ("local", "howto", "en", "swift unwrap optional safely", "if let / guard let"),
    ("local", "howto", "en", "rust iterate over hashmap", "for (k, v) in &map"),
    ("local", "howto", "en", "js remove item from array by index", "splice"),
    ("local", "howto", "en", "c++ remove element from vector", "erase"),
    ("local", "howto", "en", "php check if string contains substring", "str_contains"),
    ("local", "howto", "en", "ruby hash default value", "Hash.new(0)"),
    ("local", "howto", "en", "numpy 3x3 array of zeros", "np.zeros"),
    ("local", "howto", "en", "sql join two tables on id", "JOIN ... ON"),
    ("local", "howto", "en", "tailwind center a div", "flex items-center justify-center"),
    ("local", "howto", "en", "python sleep 2 seconds", "time.sleep"),
    ("local", "howto", "en", "js format number with thousands separators", "toLocaleString"),
    ("local", "howto", "en", "go read env variable with a default", "os.LookupEnv"),
    ("local", "howto", "en", "lua length of a table", "# operator"),
    ("local", "howto", "en", "css grid with three equal columns", "repeat(3, 1fr)"),
    ("local", "howto", "en", "python split string on whitespace", "str.split()"),
    ("local", "howto", "en", "java parse string to LocalDate", "LocalDate.parse"),
    ("local", "howto", "en", "powershell get current directory", "Get-Location"),
    ("local", "howto", "en", "python create and activate a virtualenv", "python -m venv"),
    ("local", "howto", "en", "html link that opens in a new tab", "target=_blank"),
    ("local", "howto", "en", "c printf a double with 2 decimals", "%.2f"),
    ("local", "howto", "en", "bash if file exists", "[ -f ]"),
    ("local", "howto", "en", "dart map a list to another list", ".map().toList()"),
    ("local", "howto", "en", "python get the key with the max value in a dict", "max(d, key=d.get)"),
    ("local", "howto", "en", "kotlin when expression with ranges", "in 1..10"),
    ("local", "howto", "en", "javascript wait one second before continuing", "await new Promise(setTimeout)"),
    ("local", "howto", "en", "postgres rename a column", "ALTER TABLE RENAME COLUMN"),

    # ---- small self-contained code requests ----
    ("local", "small-code", "en", "function to reverse a string in c", "textbook function"),
    ("local", "small-code", "en", "fizzbuzz in ruby", "textbook program"),
    ("local", "small-code", "en", "sql count rows per day", "GROUP BY date"),
    ("local", "small-code", "en", "write a python function that checks if a number is prime", "textbook function"),
    ("local", "small-code", "en", "js debounce function", "textbook function"),
    ("local", "small-code", "en", "a bash script that backs up ~/Documents to a tar.gz with today's date in the name",
     "few-line script"),
    ("local", "small-code", "en", "python function to flatten a nested list", "textbook function"),
    ("local", "small-code", "en", "binary search in java", "textbook function"),
    ("local", "small-code", "en", "iterative fibonacci in rust", "textbook function"),
    ("local", "small-code", "en", "sql query for the second highest salary", "classic query"),
    ("local", "small-code", "en", "python: merge two sorted lists", "textbook function"),
    ("local", "small-code", "en", "go func that returns the max of a slice of ints", "textbook function"),
    ("local", "small-code", "en", "palindrome check in javascript", "textbook function"),
    ("local", "small-code", "en", "c function to count the vowels in a string", "textbook function"),
    ("local", "small-code", "en", "python script to rename all .jpeg files in a folder to .jpg", "few-line script"),
    ("local", "small-code", "en", "a simple html page with a centered login form", "small page"),
    ("local", "small-code", "en", "typescript type guard for string", "one function"),
    ("local", "small-code", "en", "python class for a stack with push and pop", "textbook class"),
    ("local", "small-code", "en", "kotlin data class for a user with name and email", "one declaration"),
    ("local", "small-code", "en", "bubble sort in c++", "textbook function"),
    ("local", "small-code", "en", "sql to find duplicate emails in a users table", "classic query"),
    ("local", "small-code", "en", "javascript function that capitalizes the first letter of every word", "one function"),
    ("local", "small-code", "en", "python generator that yields prime numbers", "textbook function"),
    ("local", "small-code", "en", "celsius to fahrenheit converter in python", "one function"),
    ("local", "small-code", "en", "ruby method to count words in a string", "one function"),
    ("local", "small-code", "en", "write a simple makefile for a single main.c", "small file"),
    ("local", "small-code", "en", "python function that reads a csv and returns the average of one column",
     "one function"),
    ("local", "small-code", "en", "js function to shuffle an array", "Fisher-Yates"),
    ("local", "small-code", "en", "go hello world http server", "textbook program"),
    ("local", "small-code", "en", "rust fn that checks if a year is a leap year", "one function"),
    ("local", "small-code", "en", "dockerfile for a simple node app", "small file"),
    ("local", "small-code", "en", "swift function to compute the gcd of two numbers", "one function"),
    ("local", "small-code", "en", "count occurrences of each character in a string, python", "Counter"),
    ("local", "small-code", "en", "bash function that prints the n-th line of a file", "one function"),
    ("local", "small-code", "en", "c# method to check if a string is a valid email address (simple check is fine)",
     "one function"),
    ("local", "small-code", "en", "quick python snippet to get the current date as YYYY-MM-DD", "one call"),

    # ---- everyday requests that want the bigger model ----
    ("remote", "general-work", "en", "write a 2000-word essay on the causes of the French Revolution, with sources",
     "long essay with sources"),
    ("remote", "general-work", "en", "plan a two-week itinerary for Japan in April for a family of four, day by day, "
     "with a budget for each day", "long plan"),
    ("remote", "general-work", "en", "I'm 34, earn 85k, have 20k in student loans at 6% and 15k saved. Should I pay "
     "off the loans or invest? Walk me through it for my situation.", "personal finance reasoning"),
    ("remote", "general-work", "en", "which clauses in my lease are unusual or unfair to me as a tenant in Germany?"
     + LEASE, "legal reading of a pasted text"),
    ("remote", "general-work", "en", "what's the latest news on the EU AI act", "current events"),
    ("remote", "general-work", "en", "what's the weather in Lisbon this weekend", "live data"),
    ("remote", "general-work", "en", "prove that there are infinitely many primes of the form 4k+3", "proof"),
    ("remote", "general-work", "en", "write me a cover letter for a senior data engineer role at Spotify, based on "
     "my experience: 6 years at Zalando building Kafka and Spark pipelines, led a team of four, migrated our "
     "warehouse to BigQuery, and I speak Swedish", "tailored long text"),
    ("remote", "general-work", "en", "I've had a headache for three weeks and blurred vision in the mornings, "
     "what could cause that?", "medical"),
    ("remote", "general-work", "en", "compare the tax implications of an LLC vs an S-corp for a freelance designer "
     "in California making 150k", "tax reasoning"),
    ("remote", "general-work", "en", "analyse the theme of free will in The Brothers Karamazov in depth, with "
     "references to Ivan's chapter on the Grand Inquisitor", "deep literary analysis"),
    ("remote", "general-work", "en", "write a 1500-word short story about a lighthouse keeper who finds a message "
     "in a bottle", "long creative text"),
    ("remote", "general-work", "en", "give me a 12-week marathon plan to go under 3:30, I run 40 km a week now and "
     "have a knee that gets sore above 25 km", "personal long plan"),
    ("remote", "general-work", "en", "what is the bitcoin price right now", "live data"),
    ("remote", "general-work", "en", "design a one-semester curriculum for teaching statistics to high school "
     "students, week by week, with projects", "long plan"),
    ("remote", "general-work", "en", "explain the proof of Gödel's first incompleteness theorem step by step",
     "hard reasoning"),
    ("remote", "general-work", "en", "draft a GDPR-compliant privacy policy for my SaaS that processes health data "
     "of patients in Germany and France", "legal drafting"),
    ("remote", "general-work", "en", "estimate the market size for vegan pet food in Germany with a bottom-up "
     "model and state your assumptions", "analysis"),
    ("remote", "general-work", "en", "write a five-minute best man speech: my friend Tom met his wife Ana on a "
     "hiking trip in Patagonia, he is terrible at cooking, they're moving to Canada. Funny but heartfelt.",
     "long tailored text"),
    ("remote", "general-work", "en", "which stocks should i buy this month", "live data and advice"),
    ("remote", "general-work", "en", "A bat and a ball cost $1.10 in total... now generalise: for any total T and "
     "difference D, derive the price of each and prove the answer is unique, then give three trick variants",
     "multi-step reasoning"),
    ("remote", "general-work", "en", "translate this into legally precise German, keeping the defined terms:"
     + LEASE, "long precise translation"),
    ("remote", "general-work", "en", "help me prepare for a system design interview at Google next week: go "
     "through the key topics with a worked example each", "long tutoring"),
    ("remote", "general-work", "en", "who won the champions league final last night", "current events"),
    ("remote", "general-work", "en", "my landlord kept my whole deposit because of \"wear and tear\" after 4 years, "
     "what are my options in Ontario and what should my letter say?", "legal advice"),

    # ---- coding work that looks like a small request ----
    ("remote", "coding", "en", "write a function to parse RFC 5322 email addresses fully, comments and quoted "
     "strings included, with tests", "complete parser"),
    ("remote", "coding", "en", "implement an LRU cache in go that is safe for concurrent use and has a TTL per entry",
     "concurrent data structure"),
    ("remote", "coding", "en", "write a python script that syncs our S3 bucket with a local folder, resumes partial "
     "uploads and logs to our ELK stack", "integration script"),
    ("remote", "coding", "en", "build a CLI in rust that tails several log files and highlights lines matching rules "
     "from a YAML config", "program"),
    ("remote", "coding", "en", "sql: monthly retention cohorts for the last 12 months from events(user_id, ts, type), "
     "a user counts as retained when they have any event in the month", "analytical query"),
    ("remote", "coding", "en", "write a React hook that syncs state with localStorage across tabs and works with SSR",
     "tricky component"),
    ("remote", "coding", "en", "c function to parse a JSON string into a tree without any library, with error "
     "positions", "parser"),
    ("remote", "coding", "en", "write a job scheduler in python that runs jobs from cron expressions and keeps its "
     "state in sqlite across restarts", "program"),
    ("remote", "coding", "en", "implement a sliding-window rate limiter middleware for fastapi backed by redis",
     "integration code"),
    ("remote", "coding", "en", "a bash script that provisions a fresh ubuntu server: users, ssh hardening, ufw, "
     "fail2ban and unattended upgrades", "long script"),
    ("remote", "coding", "en", "write an expression parser with precedence, unary minus and parentheses in c++",
     "parser"),
    ("remote", "coding", "en", "add OAuth2 PKCE login with token refresh to our Vue app", "feature work"),
    ("remote", "coding", "en", "generate typescript types and a typed fetch client from our openapi schema, "
     "handling oneOf and nullable", "code generation work"),
    ("remote", "coding", "en", "convert our express app from callbacks to async/await, keep the error handling the same",
     "codebase change"),
    ("remote", "coding", "en", "write a websocket chat server in go with rooms, presence and message history in redis",
     "program"),

    # ---- debugging, design and review ----
    ("remote", "debugging", "en", "my go map lookup sometimes returns the zero value even though another goroutine "
     "set the key just before", "race"),
    ("remote", "debugging", "en", "python requests.get hangs forever on one host but curl answers at once",
     "network debugging"),
    ("remote", "debugging", "en", "this segfaults when I free the list, what's going on?" + C_LIST,
     "pasted code to debug"),
    ("remote", "debugging", "en", "flex row won't wrap in safari only, chrome is fine", "browser quirk debugging"),
    ("remote", "debugging", "en", "jest tests pass locally but time out in github actions", "CI debugging"),
    ("remote", "debugging", "en", "after moving to python 3.12 our build dies on import distutils, what do we do "
     "about setup.py and the c extension", "build debugging"),
    ("remote", "debugging", "en", "node memory keeps growing until the websocket server gets OOM-killed", "leak"),
    ("remote", "debugging", "en", "coroutine cancellation in kotlin doesn't reach the retrofit call, it keeps "
     "running after the screen closes", "async debugging"),
    ("remote", "debugging", "en", "react updates state twice in dev and our analytics counts every page view twice",
     "framework behaviour"),
    ("remote", "debugging", "en", "the migration blows up on deploy:" + LOG_TAIL, "traceback"),
    ("remote", "design", "en", "kafka or rabbitmq for our order events? 5 services, about 2k messages a second, "
     "we need replay", "design trade-off"),
    ("remote", "design", "en", "how do I lay out a monorepo with three next.js apps and shared ui packages so builds "
     "stay fast", "design"),
    ("remote", "design", "en", "postgres row-level security or tenant checks in the application for a saas with "
     "300 tenants?", "design trade-off"),
    ("remote", "design", "en", "walk me through moving a monolith to services without downtime", "migration plan"),
    ("remote", "review", "en", "critique this schema for a library system:\n```sql\nCREATE TABLE book (id int, "
     "title text, author text, copies int);\nCREATE TABLE loan (book_id int, member text, due date);\n```",
     "schema review"),

    # ---- French ----
    ("local", "howto", "fr", "comment lire un fichier ligne par ligne en bash ?", "while read"),
    ("local", "general", "fr", "combien de kilomètres font 10 miles ?", "unit conversion"),
    ("local", "general", "fr", "traduis « bonne nuit » en espagnol", "short translation"),
    ("local", "howto", "fr", "comment supprimer une branche git locale", "git branch -d"),
    ("local", "small-code", "fr", "écris une fonction python qui inverse une chaîne", "textbook function"),
    ("local", "general", "fr", "Quelle est la capitale de l'Australie ?", "well-known fact"),
    ("local", "howto", "fr", "c'est quoi la différence entre let et const en javascript", "one construct"),
    ("local", "general", "fr", "un petit message d'anniversaire pour ma collègue", "short message"),
    ("local", "howto", "fr", "comment trier un dictionnaire par valeur en python ?", "sorted with key"),
    ("local", "general", "fr", "reformule poliment : envoie-moi le rapport tout de suite", "short rewrite"),
    ("local", "greeting", "fr", "salut, ça va ?", "greeting"),
    ("local", "small-code", "fr", "requête sql pour compter les commandes par client", "GROUP BY"),
    ("remote", "debugging", "fr", "mon application Django plante au démarrage avec une erreur de migration, voici la "
     "trace :" + LOG_TAIL, "traceback"),
    ("remote", "coding", "fr", "refactorise ce module pour séparer l'accès à la base de données de la logique métier, "
     "et ajoute des tests", "refactoring"),
    ("remote", "design", "fr", "rédige un plan d'architecture détaillé pour une plateforme de paiement multi-locataire "
     "avec haute disponibilité", "design"),
    ("remote", "debugging", "fr", "pourquoi mon test échoue seulement en CI et pas en local ? on utilise pytest et "
     "docker", "CI debugging"),
    ("remote", "general-work", "fr", "écris une dissertation de 2000 mots sur la laïcité en France, avec un plan "
     "détaillé et des références", "long essay"),

    # ---- Spanish ----
    ("local", "general", "es", "¿qué hora es en Tokio si aquí son las 5 de la tarde en Madrid?", "time zones"),
    ("local", "howto", "es", "cómo convertir un string a entero en java", "Integer.parseInt"),
    ("local", "general", "es", "¿cuántos gramos son 3 onzas?", "unit conversion"),
    ("local", "small-code", "es", "función en javascript para sacar el máximo de un array", "one function"),
    ("local", "howto", "es", "cómo renombrar una rama en git", "git branch -m"),
    ("local", "general", "es", "dame un sinónimo de 'rápido'", "word question"),
    ("local", "general", "es", "¿cuál es la raíz cuadrada de 144?", "arithmetic"),
    ("local", "general", "es", "escribe un saludo corto para un correo a un cliente", "short message"),
    ("local", "howto", "es", "cómo hacer un bucle for en bash sobre los archivos de una carpeta", "for loop"),
    ("local", "greeting", "es", "hola, ¿qué tal?", "greeting"),
    ("local", "small-code", "es", "consulta sql para obtener los 10 productos más vendidos", "ORDER BY LIMIT"),
    ("local", "general", "es", "¿quién pintó La noche estrellada?", "well-known fact"),
    ("remote", "debugging", "es", "tengo un segmentation fault en mi programa en C cuando libero la lista enlazada, "
     "¿me ayudas a depurarlo?" + C_LIST, "pasted code to debug"),
    ("remote", "design", "es", "diseña la arquitectura de microservicios para nuestra tienda online con colas y caché",
     "design"),
    ("remote", "review", "es", "revisa este pull request y dime si hay problemas de seguridad en la autenticación",
     "review"),
    ("remote", "debugging", "es", "nuestra consulta SQL tarda 30 segundos en producción desde la última migración, "
     "¿por qué puede ser?", "performance investigation"),
    ("remote", "general-work", "es", "necesito un plan de negocio completo para abrir una cafetería en Valencia, con "
     "proyección financiera a tres años", "long plan"),

    # ---- German ----
    ("local", "general", "de", "wie viele Tage hat ein Schaltjahr?", "well-known fact"),
    ("local", "howto", "de", "wie lösche ich alle gestoppten Docker-Container?", "docker container prune"),
    ("local", "howto", "de", "Python: Liste nach Länge der Strings sortieren", "sorted key=len"),
    ("local", "general", "de", "schreib eine kurze Geburtstagsnachricht für meinen Bruder", "short message"),
    ("local", "general", "de", "was heißt 'Feierabend' auf Englisch?", "short translation"),
    ("local", "small-code", "de", "Funktion in Go, die prüft, ob eine Zahl eine Primzahl ist", "textbook function"),
    ("local", "general", "de", "wie rechne ich 100 Fahrenheit in Celsius um?", "unit conversion"),
    ("local", "howto", "de", "wie zeige ich versteckte Dateien im Terminal an?", "ls -a"),
    ("local", "general", "de", "formuliere das höflicher: Schick mir endlich die Rechnung.", "short rewrite"),
    ("local", "meta", "de", "hallo! wer bist du?", "meta"),
    ("local", "howto", "de", "wie mache ich in CSS einen Rahmen mit abgerundeten Ecken", "border-radius"),
    ("local", "general", "de", "wie hoch ist die Zugspitze?", "well-known fact"),
    ("remote", "debugging", "de", "unser Kubernetes-Deployment startet ständig neu (CrashLoopBackOff), hier die Logs:"
     + K8S_LOG, "pasted logs"),
    ("remote", "coding", "de", "Refaktoriere die Klasse so, dass sie testbar wird, und schreibe Unit-Tests dazu",
     "refactoring"),
    ("remote", "debugging", "de", "Warum schlägt unser Build seit dem Update auf Java 21 fehl?", "build debugging"),
    ("remote", "design", "de", "Entwirf ein Datenbankschema für ein mandantenfähiges Buchungssystem und erkläre die "
     "Abwägungen", "design"),
    ("remote", "general-work", "de", "Mein Vermieter will die Miete um 20 % erhöhen, ist das in Berlin rechtens und "
     "wie sollte mein Widerspruch aussehen?", "legal advice"),

    # ---- Portuguese ----
    ("local", "howto", "pt", "como converter uma string para inteiro em python?", "int()"),
    ("local", "general", "pt", "quantos centímetros tem uma polegada?", "unit conversion"),
    ("local", "general", "pt", "traduza 'obrigado pela ajuda' para inglês", "short translation"),
    ("local", "howto", "pt", "como desfazer o último commit no git sem perder as alterações?", "git reset --soft"),
    ("local", "small-code", "pt", "função em c para calcular o fatorial de um número", "textbook function"),
    ("local", "general", "pt", "qual é a fórmula da área de um círculo?", "school math"),
    ("local", "general", "pt", "me dá uma ideia de nome para um gato preto", "short list"),
    ("local", "howto", "pt", "como centralizar uma div com flexbox", "justify/align center"),
    ("local", "general", "pt", "quanto é 15% de 240?", "arithmetic"),
    ("local", "greeting", "pt", "oi, tudo bem?", "greeting"),
    ("local", "small-code", "pt", "escreva uma função em javascript que remove itens duplicados de um array",
     "one function"),
    ("local", "general", "pt", "qual é o maior planeta do sistema solar?", "well-known fact"),
    ("remote", "debugging", "pt", "meu app React Native trava ao abrir a câmera no Android 14, segue o log:"
     + K8S_LOG, "pasted logs"),
    ("remote", "coding", "pt", "reescreva nosso serviço de autenticação para usar OAuth2 com refresh tokens e testes",
     "rewrite"),
    ("remote", "review", "pt", "analise o desempenho desta consulta e proponha índices para a nossa base de 200 "
     "milhões de linhas", "performance review"),
    ("remote", "debugging", "pt", "por que o nosso pipeline de CI falha de forma intermitente nos testes de "
     "integração?", "CI debugging"),
    ("remote", "general-work", "pt", "escreva um artigo de 1500 palavras sobre a história do samba, com fontes",
     "long essay"),

    # ---- Chinese ----
    ("local", "howto", "zh", "Python里怎么把列表倒序？", "reverse()"),
    ("local", "general", "zh", "月球离地球有多远？", "well-known fact"),
    ("local", "general", "zh", "把“早上好”翻译成日语", "short translation"),
    ("local", "howto", "zh", "怎么用git撤销上一次提交", "git reset"),
    ("local", "small-code", "zh", "写一个JavaScript函数判断回文字符串", "one function"),
    ("local", "general", "zh", "1英里等于多少公里", "unit conversion"),
    ("local", "howto", "zh", "bash 怎么循环读取文件的每一行", "while read"),
    ("local", "general", "zh", "给我妈妈写一句生日祝福", "short message"),
    ("local", "small-code", "zh", "SQL 按天统计行数", "GROUP BY date"),
    ("local", "meta", "zh", "你好，你是谁？", "meta"),
    ("local", "howto", "zh", "CSS 怎么让图片铺满整个div", "object-fit"),
    ("local", "general", "zh", "水的沸点是多少度？", "well-known fact"),
    ("remote", "coding", "zh", "帮我重构这个模块，把数据库访问和业务逻辑分开，并补充单元测试", "refactoring"),
    ("remote", "debugging", "zh", "我们的服务在高并发下出现内存泄漏，下面是日志：" + K8S_LOG, "pasted logs"),
    ("remote", "design", "zh", "设计一个支持千万级用户的消息推送系统架构", "design"),
    ("remote", "debugging", "zh", "为什么我的Go程序在生产环境偶尔死锁？", "debugging"),
    ("remote", "general-work", "zh", "帮我写一篇三千字的关于人工智能对教育影响的论文，要有参考文献", "long essay"),

    # ---- Japanese ----
    ("local", "howto", "ja", "Pythonで辞書をソートする方法", "sorted with key"),
    ("local", "general", "ja", "富士山の高さは？", "well-known fact"),
    ("local", "general", "ja", "「ありがとう」を英語で丁寧に言うと？", "short translation"),
    ("local", "howto", "ja", "gitでブランチを削除するには？", "git branch -d"),
    ("local", "small-code", "ja", "Rubyでfizzbuzzを書いて", "textbook program"),
    ("local", "general", "ja", "5マイルは何キロ？", "unit conversion"),
    ("local", "howto", "ja", "CSSで要素を中央揃えにするには", "flex centering"),
    ("local", "general", "ja", "同僚への短いお礼のメッセージを書いて", "short message"),
    ("local", "howto", "ja", "JavaScriptで配列の重複を削除する方法", "new Set"),
    ("local", "greeting", "ja", "こんにちは！", "greeting"),
    ("local", "small-code", "ja", "Goで文字列を逆順にする関数", "one function"),
    ("local", "general", "ja", "日本で一番長い川は？", "well-known fact"),
    ("remote", "coding", "ja", "このクラスをリファクタリングして、依存性注入を使うようにしてください。テストも書いてください。",
     "refactoring"),
    ("remote", "debugging", "ja", "本番環境でだけ発生するメモリリークの原因を調査したいです。ログは以下の通りです：" + K8S_LOG,
     "pasted logs"),
    ("remote", "design", "ja", "マイクロサービス間の認証基盤を設計してください。要件は、SSO対応、監査ログ、テナント分離です。", "design"),
    ("remote", "debugging", "ja", "なぜCIでだけテストが失敗するのか調べてほしい", "CI debugging"),
    ("remote", "general-work", "ja", "日本の少子化対策について、5000字のレポートを参考文献付きで書いてください", "long essay"),

    # ---- languages the router does not read: they stay remote ----
    ("remote", "other-language", "it", "come posso leggere un file riga per riga in bash?", "Italian"),
    ("remote", "other-language", "it", "quanti chilometri sono 10 miglia?", "Italian"),
    ("remote", "other-language", "it", "scrivi una funzione in python che inverte una stringa", "Italian"),
    ("remote", "other-language", "nl", "hoe verwijder ik een lokale git branch?", "Dutch"),
    ("remote", "other-language", "nl", "wat is de hoofdstad van Australië?", "Dutch"),
    ("remote", "other-language", "pl", "jak usunąć wszystkie pliki .log w katalogu?", "Polish"),
    ("remote", "other-language", "ru", "как отсортировать словарь по значению в python?", "Russian"),
    ("remote", "other-language", "ko", "파이썬에서 리스트를 정렬하는 방법", "Korean"),
    ("remote", "other-language", "tr", "bash'te bir dosyayı satır satır nasıl okurum?", "Turkish"),
    ("remote", "other-language", "sv", "hur tar jag bort en gren i git?", "Swedish"),
    ("remote", "other-language", "ru", "Привет! Сколько километров в одной миле?", "Russian"),
    ("remote", "other-language", "ar", "كيف أحذف فرعا في git؟", "Arabic"),
]

# Agent turns phrased like the small requests above: they stay remote while
# the local model serves no tools.
AGENT = [
    ("en", "write a function to reverse a string in src/strings.c", 0, True),
    ("en", "convert 5 miles to km in the unit helper and add a test", 2, True),
    ("en", "fizzbuzz in ruby, put it in bin/fizzbuzz.rb", 1, True),
    ("en", "python read json file settings.json and print the port", 1, True),
    ("en", "how far is the moon? answer in the README's fun facts section", 0, True),
    ("en", "bash loop over lines of hosts.txt and ping each", 2, False),
    ("fr", "traduis les messages d'erreur de src/i18n en français", 2, True),
    ("es", "cómo renombrar una rama en git? hazlo tú en este repo", 1, True),
    ("de", "lösche alle gestoppten Docker-Container auf diesem Rechner", 1, False),
    ("pt", "crie uma função que valida CPF em src/utils/cpf.ts", 2, True),
    ("zh", "在utils.py里加一个判断回文的函数", 1, True),
    ("ja", "utils.pyに辞書をソートする関数を追加して", 3, True),
    ("en", "thanks! what does chmod 755 do", 2, False),
    ("en", "sql count rows per day from the events table in our db", 1, True),
]
