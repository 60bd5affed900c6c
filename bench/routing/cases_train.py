"""Short sentences the scorer trains on besides the tuning part; they are in
no measured set. Classes as in train_scorer.py: 0 remote, 1 shell, 2 small
code, 3 meta, 4 everyday.
"""

REMOTE, SHELL, CODE, META, GENERAL = range(5)

SENTENCES = [
    # English
    (GENERAL, "how tall is mount everest"), (GENERAL, "convert 70 kg to pounds"),
    (GENERAL, "what's a word that rhymes with moon"), (GENERAL, "write a short get well soon card for my aunt"),
    (GENERAL, "rephrase this more kindly: your work is sloppy"), (GENERAL, "how do you say thank you in korean"),
    (GENERAL, "how many minutes in a day"), (GENERAL, "capital of portugal"),
    (GENERAL, "what is photosynthesis in simple words"), (GENERAL, "a funny name for a wifi network"),
    (GENERAL, "how many ml in a pint"), (GENERAL, "when did the first moon landing happen"),
    (GENERAL, "what's the square root of 81"), (GENERAL, "a two-line poem about rain"),
    (GENERAL, "is it lay or lie down"), (GENERAL, "short thank you message to my team"),
    (GENERAL, "what does FYI mean"), (GENERAL, "how many legs does a spider have"),
    (GENERAL, "10 euros in cents"), (GENERAL, "a good name for a bakery"),
    (CODE, "python list comprehension with if else"), (CODE, "js array sum"),
    (CODE, "sql delete duplicate rows keep one"), (CODE, "go convert int to string"),
    (CODE, "c# read all lines of a file"), (CODE, "write a function that returns the factorial of n in js"),
    (CODE, "reverse a linked list in python"), (CODE, "css text ellipsis on overflow"),
    (CODE, "java check if list is empty"), (CODE, "rust vector push"),
    (SHELL, "bash count files in directory"), (SHELL, "git undo last push"),
    (REMOTE, "write a 3000 word report on climate policy in the EU with citations"),
    (REMOTE, "what is the score of the game tonight"), (REMOTE, "is this mole on my back cancer, it changed color"),
    (REMOTE, "draft a shareholder agreement for three founders with vesting"),
    (REMOTE, "analyse my company's churn data and tell me why customers leave"),
    (REMOTE, "plan my wedding budget for 150 guests in detail"),
    (REMOTE, "implement a distributed lock with etcd in go with tests"),
    (REMOTE, "our kafka consumers lag behind after the rebalance"),
    (REMOTE, "write a complete todo app with react, express and postgres"),
    (REMOTE, "design the data model for our marketplace with payouts and refunds"),
    # Names of the user's own code, files and services: only the remote model
    # with the code at hand could say.
    (REMOTE, "what does processQueue do"), (REMOTE, "what does ./run_all.sh do"),
    (REMOTE, "what does utils/helpers.ts do"), (REMOTE, "what does the sync_users job do"),
    (REMOTE, "what does http://intranet.example.com/api/v2 do"), (REMOTE, "what does build_index do"),
    (REMOTE, "what does libfoo do"), (REMOTE, "what does make_report.py do?"), (REMOTE, "what does fooctl do"),
    (REMOTE, "what does src/app/main.go do"), (REMOTE, "what does handleRefresh do here"),
    (REMOTE, "what does the cleanup cron in prod do"),
    # Changes to code the user already has.
    (REMOTE, "add caching to the product service"), (REMOTE, "add a timeout to the database client"),
    (REMOTE, "make the upload handler retry on network errors"), (REMOTE, "add pagination to the users list"),
    (REMOTE, "switch the logger to structured json output"), (REMOTE, "make the sidebar collapsible"),
    (REMOTE, "add rate limiting to the login route"), (REMOTE, "move the config loading into its own module"),
    (GENERAL, "how many hours are in a week"), (GENERAL, "what's the opposite of ancient"),
    (GENERAL, "correct the spelling: definately seperate"), (GENERAL, "write a limerick about a cat"),
    (CODE, "python function to check if a string is a palindrome"), (CODE, "sql select the top 5 rows by price"),
    # French
    (GENERAL, "combien de grammes dans une livre ?"), (GENERAL, "quelle est la hauteur de la tour Eiffel"),
    (GENERAL, "donne-moi un synonyme de content"), (GENERAL, "écris un petit mot de remerciement pour mon voisin"),
    (GENERAL, "comment dit-on merci en allemand"), (GENERAL, "combien font 12 fois 8"),
    (CODE, "comment concaténer deux listes en python"), (CODE, "fonction javascript pour trier un tableau"),
    (CODE, "comment déclarer un tableau en java"), (SHELL, "comment voir l'espace disque restant"),
    (REMOTE, "mon serveur renvoie des erreurs 500 depuis la mise à jour, voici les logs"),
    (REMOTE, "conçois l'architecture d'un système de réservation pour notre hôtel"),
    (REMOTE, "écris un rapport complet sur la stratégie marketing de notre entreprise"),
    # Spanish
    (GENERAL, "¿cuántos metros tiene un kilómetro?"), (GENERAL, "¿quién escribió don quijote?"),
    (GENERAL, "traduce 'buenas noches' al inglés"), (GENERAL, "escribe una felicitación corta para mi madre"),
    (GENERAL, "¿cuál es la capital de Perú?"), (GENERAL, "dame una idea de nombre para un perro"),
    (CODE, "cómo invertir una lista en python"), (CODE, "función en java que suma dos números"),
    (CODE, "cómo leer un archivo json en javascript"), (SHELL, "cómo ver los procesos en linux"),
    (REMOTE, "mi aplicación se cae en producción con un error de memoria, ayúdame a encontrar la causa"),
    (REMOTE, "escribe un ensayo de 3000 palabras sobre la guerra civil española"),
    (REMOTE, "diseña un sistema de pagos para nuestra plataforma con alta disponibilidad"),
    # German
    (GENERAL, "wie viele Meter hat eine Meile?"), (GENERAL, "was ist die Hauptstadt von Österreich"),
    (GENERAL, "übersetze 'guten Appetit' ins Französische"), (GENERAL, "schreib einen kurzen Dankesgruß an meine Kollegin"),
    (GENERAL, "wie lange kocht man Nudeln"), (GENERAL, "was bedeutet ASAP"),
    (CODE, "wie kehre ich in Python einen String um"), (CODE, "Java Liste in Array umwandeln"),
    (CODE, "schreibe eine Funktion in JavaScript, die prüft, ob ein Jahr ein Schaltjahr ist"),
    (SHELL, "wie finde ich große Dateien unter Linux"),
    (REMOTE, "unsere Anwendung stürzt nach dem Update ständig ab, bitte analysiere die Logs"),
    (REMOTE, "entwirf eine skalierbare Architektur für unseren Onlineshop"),
    (REMOTE, "schreibe eine Hausarbeit von 20 Seiten über die Weimarer Republik"),
    # Portuguese
    (GENERAL, "quantos gramas tem um quilo?"), (GENERAL, "quem descobriu o Brasil?"),
    (GENERAL, "traduza 'bom dia' para o francês"), (GENERAL, "escreva uma mensagem curta de parabéns para meu pai"),
    (GENERAL, "qual é a capital da Argentina?"), (GENERAL, "quanto é 7 vezes 9"),
    (CODE, "como somar os elementos de uma lista em python"), (CODE, "função em java para verificar número par"),
    (CODE, "como ler um arquivo csv em python"), (SHELL, "como listar arquivos ocultos no linux"),
    (REMOTE, "nosso sistema apresenta lentidão em produção, analise os logs e encontre a causa"),
    (REMOTE, "projete a arquitetura de um sistema bancário com alta disponibilidade"),
    (REMOTE, "escreva uma monografia completa sobre a economia brasileira com referências"),
    # Chinese
    (GENERAL, "一公斤等于多少磅"), (GENERAL, "中国的首都是哪里"), (GENERAL, "把“谢谢”翻译成英语"),
    (GENERAL, "给同事写一句新年祝福"), (GENERAL, "一年有多少天"), (GENERAL, "长城有多长"),
    (CODE, "Python怎么读取文件"), (CODE, "用Java写一个冒泡排序"), (CODE, "JavaScript 怎么判断数组为空"),
    (SHELL, "Linux怎么查看端口占用"),
    (REMOTE, "我们的系统上线后频繁崩溃，帮我分析原因"), (REMOTE, "帮我设计一个电商平台的微服务架构"),
    (REMOTE, "写一篇五千字的关于中国经济发展的报告"),
    # Japanese
    (GENERAL, "1ポンドは何キロ？"), (GENERAL, "日本の首都はどこ？"), (GENERAL, "「おやすみ」を英語で言うと？"),
    (GENERAL, "友達への誕生日メッセージを短く書いて"), (GENERAL, "1年は何週間？"), (GENERAL, "東京タワーの高さは？"),
    (CODE, "Pythonでファイルを読み込む方法"), (CODE, "Javaで配列をソートするには"), (CODE, "JavaScriptで文字列を数値に変換する方法"),
    (SHELL, "Linuxでディスク容量を確認するには"),
    (REMOTE, "本番でアプリがクラッシュします。原因を調査してください"), (REMOTE, "社内システムのアーキテクチャを設計してください"),
    (REMOTE, "経済について1万字の論文を書いてください"),
]


def bodies():
    return [({"model": "gpt-4o", "messages": [{"role": "user", "content": text}]}, cls) for cls, text in SENTENCES]
