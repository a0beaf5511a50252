#!/usr/bin/python3
"""Writes labelled training mail as JSON lines: from_name, from_address, subject, body, signals, label.

Six languages (en, de, fr, hu, et, es). Each message is put together from parts drawn apart: the sender
(well-known and made-up services, people, shops, publications), the kind of message and its wording,
greeting, details, call to action, footer and headers, so that no one phrasing or sender stands for a
category. Notifications cover security, account, delivery, calendar, reminder, social, work-tool,
monitoring, travel, service, portal and digest notices; transactions carry money, orders, bookings, bills
and the account and shipping notices of banks, utilities and shops.
The same seed gives the same file. The hand-written evaluation set (bench/data) is never read here.
"""
import json
import random
import sys
import unicodedata

# The order labels are drawn in. Notifications are the widest category, and a model trained on equal shares
# takes whatever it does not know for one; a smaller share keeps the other categories' recall up.
LABELS = ["notifications", "newsletters", "people", "transactions", "newsletters", "people", "transactions",
          "notifications", "newsletters", "people", "transactions"]
LANG_WEIGHTS = [("en", 0.30), ("de", 0.14), ("fr", 0.14), ("hu", 0.14), ("et", 0.14), ("es", 0.14)]

FIRST = {
    "en": ["Anna", "Peter", "Tom", "Sarah", "James", "Emily", "Daniel", "Olivia", "Ravi", "Priya", "Wei", "Yuki",
           "Ahmed", "Fatima", "Grace", "Oliver", "Chloe", "Jack", "Amelia", "Noah", "Mia", "Ethan", "Zoe", "Liam"],
    "de": ["Jonas", "Lukas", "Felix", "Hannah", "Lena", "Lea", "Paul", "Max", "Sophie", "Marie", "Jan", "Katrin",
           "Stefan", "Julia", "Tobias", "Sabine", "Moritz", "Greta"],
    "fr": ["Camille", "Léa", "Hugo", "Jean", "Chloé", "Louis", "Manon", "Théo", "Inès", "Julien", "Élodie", "Nicolas",
           "Margaux", "Antoine", "Sophie", "Mathilde"],
    "hu": ["Bence", "Zsófia", "Dávid", "Eszter", "Gábor", "Nóra", "Anna", "Péter", "Réka", "Balázs", "Dóra", "Máté",
           "Katalin", "Levente", "Fanni", "Ádám"],
    "et": ["Mihkel", "Kati", "Kristjan", "Liis", "Mart", "Triin", "Kadri", "Jaan", "Maarja", "Rasmus", "Kertu",
           "Andres", "Piret", "Siim", "Helen", "Karl"],
    "es": ["Carlos", "Lucía", "Javier", "Elena", "Pablo", "Marta", "Sergio", "Laura", "Andrés", "Carmen", "Diego",
           "Paula", "Álvaro", "Nuria", "Raúl", "Irene"],
}
LAST = {
    "en": ["Smith", "Johnson", "Brown", "Wilson", "Taylor", "Patel", "Chen", "Sato", "Haddad", "Moore", "Clark",
           "Walker", "Hughes", "Evans", "Kumar", "Murphy"],
    "de": ["Müller", "Schmidt", "Weber", "Fischer", "Wagner", "Becker", "Hoffmann", "Schulz", "Keller", "Wolf",
           "Neumann", "Krüger"],
    "fr": ["Dubois", "Martin", "Bernard", "Lefebvre", "Moreau", "Petit", "Roux", "Laurent", "Girard", "Fontaine",
           "Mercier", "Blanc"],
    "hu": ["Nagy", "Kovács", "Tóth", "Szabó", "Horváth", "Kiss", "Varga", "Molnár", "Farkas", "Balogh", "Papp",
           "Lakatos"],
    "et": ["Tamm", "Saar", "Kask", "Mägi", "Ilves", "Sepp", "Lepik", "Kuusk", "Rebane", "Koppel", "Pärn", "Lepp"],
    "es": ["García", "López", "Fernández", "Romero", "Martínez", "Sánchez", "Ruiz", "Gil", "Molina", "Navarro",
           "Torres", "Ramos"],
}
CITIES = {
    "en": ["London", "Manchester", "Dublin", "Edinburgh", "New York", "Toronto", "Bristol", "Leeds"],
    "de": ["Berlin", "München", "Hamburg", "Köln", "Leipzig", "Wien", "Zürich", "Dresden"],
    "fr": ["Paris", "Lyon", "Marseille", "Bordeaux", "Lille", "Nantes", "Toulouse", "Bruxelles"],
    "hu": ["Budapest", "Debrecen", "Szeged", "Pécs", "Győr", "Miskolc", "Eger", "Sopron"],
    "et": ["Tallinn", "Tartu", "Pärnu", "Narva", "Viljandi", "Rakvere", "Haapsalu", "Kuressaare"],
    "es": ["Madrid", "Barcelona", "Valencia", "Sevilla", "Bilbao", "Málaga", "Zaragoza", "Granada"],
}
DAYS = {
    "en": ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday", "tomorrow", "today"],
    "de": ["Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag", "Sonntag", "morgen", "heute"],
    "fr": ["lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi", "dimanche", "demain", "aujourd'hui"],
    "hu": ["hétfőn", "kedden", "szerdán", "csütörtökön", "pénteken", "szombaton", "vasárnap", "holnap", "ma"],
    "et": ["esmaspäeval", "teisipäeval", "kolmapäeval", "neljapäeval", "reedel", "laupäeval", "pühapäeval", "homme",
           "täna"],
    "es": ["el lunes", "el martes", "el miércoles", "el jueves", "el viernes", "el sábado", "el domingo", "mañana",
           "hoy"],
}
PERSONAL_DOMAINS = ["gmail.com", "outlook.com", "yahoo.com", "hotmail.com", "proton.me", "icloud.com", "gmx.de",
                    "web.de", "orange.fr", "free.fr", "freemail.hu", "citromail.hu", "mail.ee", "hot.ee",
                    "fastmail.com", "posteo.de", "laposte.net", "yahoo.es", "t-online.de", "live.com"]
WORK_DOMAINS = ["acme-corp.com", "northwind.io", "kontor.ee", "bauhaus-design.de", "atelier-lumiere.fr",
                "budapest-tech.hu", "iberia-labs.es", "globex.com", "initech.net", "stark.org", "uni-leipzig.de",
                "ut.ee", "elte.hu", "upm.es", "univ-lyon.fr", "kool.edu.ee"]
TLDS = [".com", ".de", ".fr", ".ee", ".hu", ".es", ".io", ".eu", ".net", ".org", ".co.uk", ".app"]
DEVICES = ["Windows PC", "iPhone", "Android phone", "MacBook", "Linux", "iPad", "Chrome on Windows",
           "Firefox on Ubuntu", "Safari on macOS", "Samsung Galaxy", "Pixel 8"]
MADE_UP_HEADS = ["Vexa", "Lumo", "Tarvi", "Korpa", "Nimbo", "Orla", "Quill", "Zeno", "Brisk", "Helio", "Mosa",
                 "Pando", "Rivo", "Solna", "Tulip", "Ursa", "Valo", "Wren", "Kilo", "Fjord", "Birk", "Cobalt",
                 "Dalia", "Elva", "Gusto", "Iris", "Jova", "Kaja", "Lago", "Mira"]
MADE_UP_TAILS = ["", "", "Cloud", "Box", "Hub", "Go", "ly", "io", "Desk", "Track", "Pay", "Home", "Net", "Works",
                 "Sync", "Labs", "App", "Post", "Health", "Energy"]


def pick(r, items):
    return items[r.randrange(len(items))]


def slug(name):
    plain = unicodedata.normalize("NFKD", name)
    out = "".join(c.lower() for c in plain if c.isascii() and c.isalnum())
    return out or "mail"


def language(r):
    x = r.random()
    for lang, w in LANG_WEIGHTS:
        if x < w:
            return lang
        x -= w
    return "en"


def made_up_name(r):
    return pick(r, MADE_UP_HEADS) + pick(r, MADE_UP_TAILS)


def domain_of(r, name):
    sub = pick(r, ["", "", "", "mail.", "email.", "e.", "notify.", "info.", "accounts.", "service.", "mg.", "m."])
    return sub + slug(name) + pick(r, TLDS)


def person_address(r, first, last):
    f, l = slug(first), slug(last)
    style = r.random()
    if style < 0.25:
        local = f + "." + l
    elif style < 0.4:
        local = f + l
    elif style < 0.55:
        local = f
    elif style < 0.65:
        local = f[0] + l
    elif style < 0.75:
        local = l + "." + f
    else:
        local = f + pick(r, ["_", ".", "-", ""]) + l + str(r.randrange(1, 99))
    domain = pick(r, PERSONAL_DOMAINS) if r.random() < 0.65 else pick(r, WORK_DOMAINS)
    return local + "@" + domain


def context(r, lang):
    first, last = pick(r, FIRST[lang]), pick(r, LAST[lang])
    other_first, other_last = pick(r, FIRST[lang]), pick(r, LAST[lang])
    hour = r.randrange(6, 23)
    return {
        "first": first, "last": last, "other": other_first, "other_last": other_last,
        "city": pick(r, CITIES[lang]), "day": pick(r, DAYS[lang]),
        "time": f"{hour}:{pick(r, ['00', '05', '15', '20', '30', '40', '45', '50'])}",
        "time2": f"{min(hour + r.randrange(1, 3), 23)}:{pick(r, ['00', '15', '30', '45'])}",
        "date": pick(r, [f"{r.randrange(1, 29)}.{r.randrange(1, 13):02d}.", f"{r.randrange(1, 29)}/{r.randrange(1, 13)}",
                         f"202{r.randrange(4, 7)}-{r.randrange(1, 13):02d}-{r.randrange(1, 29):02d}"]),
        "number": r.randrange(2, 60), "big": r.randrange(100, 99999), "percent": r.randrange(75, 100),
        "code": f"{r.randrange(1000, 999999)}", "device": pick(r, DEVICES),
        "ref": pick(r, ["", "JJ", "CX", "RR", "LX", "00"]) + str(r.randrange(10 ** 7, 10 ** 11)) +
               pick(r, ["", "", "EE", "DE", "FR", "HU", "ES", "GB"]),
        "project": pick(r, ["pelso", "website", "api-server", "mobile-app", "infra", "billing-service", "docs",
                            "backend", "design-system", "data-pipeline"]),
        "amount": f"{r.randrange(2, 900)}{pick(r, ['.', ','])}{r.randrange(0, 100):02d}",
        "currency": pick(r, {"en": ["£", "€", "USD", "$", "EUR"], "de": ["€", "EUR", "CHF"], "fr": ["€", "EUR"],
                             "hu": ["Ft", "HUF", "€"], "et": ["€", "EUR"], "es": ["€", "EUR"]}[lang]),
        "order": pick(r, ["", "#", "A-", "ORD-", "No. ", "Nr. "]) + str(r.randrange(10000, 99999999)),
        "item": pick(r, ITEMS[lang]),
        "topic": pick(r, TOPICS[lang]),
    }


ITEMS = {
    "en": ["running shoes", "a desk lamp", "headphones", "a winter jacket", "coffee beans", "a backpack",
           "a phone case", "two books", "a yoga mat", "kitchen knives", "a garden hose", "printer ink"],
    "de": ["Laufschuhe", "eine Schreibtischlampe", "Kopfhörer", "eine Winterjacke", "Kaffeebohnen", "einen Rucksack",
           "zwei Bücher", "Druckerpatronen"],
    "fr": ["des chaussures de course", "une lampe de bureau", "un casque", "une veste d'hiver", "du café en grains",
           "un sac à dos", "deux livres"],
    "hu": ["futócipő", "asztali lámpa", "fejhallgató", "téli kabát", "kávébab", "hátizsák", "két könyv"],
    "et": ["jooksujalatsid", "laualamp", "kõrvaklapid", "talvejope", "kohvioad", "seljakott", "kaks raamatut"],
    "es": ["zapatillas de running", "una lámpara de escritorio", "auriculares", "un abrigo", "café en grano",
           "una mochila", "dos libros"],
}
TOPICS = {
    "en": ["AI", "remote work", "climate", "startups", "design", "privacy", "cycling", "cooking", "travel", "markets",
           "open source", "gardening", "parenting", "photography"],
    "de": ["KI", "Klima", "Wirtschaft", "Reisen", "Kochen", "Garten", "Technik", "Fußball", "Politik", "Wohnen"],
    "fr": ["l'IA", "le climat", "l'économie", "les voyages", "la cuisine", "le jardinage", "la tech", "la culture"],
    "hu": ["mesterséges intelligencia", "klíma", "gazdaság", "utazás", "főzés", "kertészkedés", "technológia"],
    "et": ["tehisintellekt", "kliima", "majandus", "reisimine", "toiduvalmistamine", "aiandus", "tehnoloogia"],
    "es": ["la IA", "el clima", "la economía", "los viajes", "la cocina", "la jardinería", "la tecnología"],
}
BRANDS = ["Zalando", "IKEA", "Decathlon", "Bolt", "Wolt", "Amazon", "eBay", "Etsy", "Booking.com", "Airbnb",
          "Lidl", "Rimi", "Prisma", "MediaMarkt", "Fnac", "Otto", "eMAG", "Telia", "Elisa", "Spotify", "Netflix",
          "Uber", "Ryanair", "Lufthansa", "Air France", "Deutsche Bahn", "SNCF", "Apollo", "Kaubamaja", "Humana"]
PUBLICATIONS = ["The Weekly Brief", "Tech Digest", "Morning Report", "Der Wochenrückblick", "La Lettre du Lundi",
                "Heti Hírlevél", "Nädala uudised", "Product Hunt Daily", "Design Notes", "Data Science Weekly",
                "The Runner's Letter", "Kochen & Genießen", "Le Club Voyage", "Startup Stories", "Indie Hackers",
                "Financial Times Europe", "Quartz Daily", "Hacker Newsletter", "Postimees Arvamus", "Index Reggel"]


# ---------------------------------------------------------------- notifications
# Greetings and footers that any automated notice may carry, per language.
GREETINGS = {
    "en": ["Hi {first},", "Hello {first},", "Hello,", "Dear {first} {last},", "Dear customer,", "Hi there,", "Hey {first},"],
    "de": ["Hallo {first},", "Guten Tag,", "Sehr geehrte Kundin, sehr geehrter Kunde,", "Hallo,", "Liebe/r {first} {last},",
           "Sehr geehrte(r) {first} {last},"],
    "fr": ["Bonjour {first},", "Bonjour,", "Madame, Monsieur,", "Cher client,", "Bonjour {first} {last},", "Salut {first},"],
    "hu": ["Kedves {first}!", "Tisztelt Ügyfelünk!", "Szia {first}!", "Kedves Felhasználó!", "Tisztelt {last} {first}!", "Helló!"],
    "et": ["Tere, {first}!", "Tere!", "Lugupeetud klient!", "Hea {first} {last}!", "Tere {first},", "Tervist!"],
    "es": ["Hola, {first}:", "Hola,", "Estimado cliente:", "Hola {first},", "Estimado/a {first} {last}:", "¡Hola!"],
}
FOOTERS = {
    "en": ["This is an automated message, please do not reply.", "You received this email because of your notification settings.",
           "Manage which emails you get in Settings.", "Please don't reply to this email; this mailbox is not monitored.",
           "© {service}. All rights reserved.", "Sent by {service}.", "Thanks, the {service} team",
           "You can turn off these emails in your account preferences.", "Need help? Visit our help centre."],
    "de": ["Diese E-Mail wurde automatisch erstellt. Bitte antworten Sie nicht darauf.", "Ihr {service}-Team",
           "Benachrichtigungen können Sie in den Einstellungen anpassen.", "Bei Fragen hilft Ihnen unser Kundenservice.",
           "Viele Grüße, dein {service} Team", "Dies ist eine automatische Benachrichtigung."],
    "fr": ["Ceci est un message automatique, merci de ne pas y répondre.", "L'équipe {service}",
           "Vous pouvez modifier vos préférences de notification dans votre compte.", "Besoin d'aide ? Consultez notre centre d'aide.",
           "Cordialement, le service client {service}", "Ce courriel a été envoyé automatiquement."],
    "hu": ["Ez egy automatikus üzenet, kérjük, ne válaszoljon rá.", "Üdvözlettel: a {service} csapata",
           "Az értesítéseket a beállításokban módosíthatja.", "Kérdés esetén keresse ügyfélszolgálatunkat.",
           "Ezt az értesítést a {service} küldte."],
    "et": ["See on automaatne teade, palun ärge sellele vastake.", "Lugupidamisega {service}",
           "Teavituste seadeid saate muuta iseteeninduses.", "Küsimuste korral võtke ühendust klienditoega.",
           "Parimate soovidega, {service} meeskond"],
    "es": ["Este es un mensaje automático, por favor no respondas.", "El equipo de {service}",
           "Puedes cambiar tus preferencias de notificación en tu cuenta.", "¿Necesitas ayuda? Visita nuestro centro de ayuda.",
           "Un saludo, {service}", "Este correo se ha generado automáticamente."],
}

# Each kind: well-known senders, local parts, and per language subjects, opening events, details and actions.
NOTICE_KINDS = {
    "security": {
        "senders": ["Google", "Microsoft", "Apple", "Facebook", "Instagram", "PayPal", "Revolut", "Swedbank", "Smart-ID",
                    "Dropbox", "Bitwarden", "LastPass", "Steam", "Amazon", "Netflix", "Spotify", "Zoom", "Slack", "GitHub",
                    "N26", "OTP Bank", "BBVA", "Santander", "SEB", "LHV", "Coinbase", "Yahoo", "Proton"],
        "locals": ["security", "no-reply", "noreply", "account-security", "accounts", "security-noreply", "alerts", "info", "service"],
        "names": ["{service}", "{service} Security", "{service} Account Team", "{service} accounts", "{service}"],
        "en": {"subjects": ["Security alert", "New sign-in to your {service} account", "Your password was changed",
                            "New device signed in", "Was this you?", "Two-step verification turned on",
                            "Unusual activity on your account", "Your email address was changed",
                            "Someone tried to sign in", "Login from {city}", "Recovery phone number updated",
                            "New passkey added to your account", "Your {service} PIN was changed"],
               "events": ["We noticed a new sign-in to your {service} account on a {device}.",
                          "Your {service} password was changed on {date} at {time}.",
                          "A new device ({device}) was just used to sign in near {city}.",
                          "Someone entered your password correctly but was stopped by two-step verification.",
                          "You turned on two-step verification for your account.",
                          "The email address on your account was changed.",
                          "We blocked a sign-in attempt that looked suspicious.",
                          "A new passkey was added to your account.",
                          "Your recovery phone number was updated."],
               "details": ["Device: {device}. Location: {city} (approximate).", "Time: {date}, {time}.",
                           "If this was you, you don't need to do anything.",
                           "If you don't recognise this activity, change your password right away.",
                           "We'll never ask for your password by email.", "IP address 85.{number}.{big}.{number}",
                           "For your security, we sign you out of other devices."],
               "actions": ["Check activity", "Review your security settings.", "Secure your account",
                           "Yes, it was me / No, secure my account", "Reset your password now if this wasn't you."]},
        "de": {"subjects": ["Sicherheitswarnung", "Neue Anmeldung bei {service}", "Ihr Passwort wurde geändert",
                            "Neues Gerät angemeldet", "Waren Sie das?", "Zwei-Faktor-Authentifizierung aktiviert",
                            "Ungewöhnliche Aktivität in Ihrem Konto", "Ihre E-Mail-Adresse wurde geändert"],
               "events": ["Wir haben eine neue Anmeldung bei Ihrem {service}-Konto auf einem {device} festgestellt.",
                          "Das Passwort für Ihr Konto wurde am {date} um {time} geändert.",
                          "Ein neues Gerät ({device}) hat sich in der Nähe von {city} angemeldet.",
                          "Sie haben die Zwei-Faktor-Authentifizierung eingeschaltet.",
                          "Wir haben einen verdächtigen Anmeldeversuch blockiert.",
                          "Die E-Mail-Adresse Ihres Kontos wurde geändert."],
               "details": ["Gerät: {device}. Ort: {city}.", "Zeitpunkt: {date}, {time} Uhr.",
                           "Wenn Sie das waren, müssen Sie nichts tun.",
                           "Falls nicht, ändern Sie bitte sofort Ihr Passwort.",
                           "Wir fragen Sie niemals per E-Mail nach Ihrem Passwort."],
               "actions": ["Aktivität prüfen", "Konto schützen", "Sicherheitseinstellungen ansehen"]},
        "fr": {"subjects": ["Alerte de sécurité", "Nouvelle connexion à votre compte {service}", "Votre mot de passe a été modifié",
                            "Nouvel appareil connecté", "Était-ce vous ?", "Validation en deux étapes activée",
                            "Activité inhabituelle sur votre compte"],
               "events": ["Nous avons détecté une nouvelle connexion à votre compte {service} depuis un {device}.",
                          "Le mot de passe de votre compte a été modifié le {date} à {time}.",
                          "Un nouvel appareil ({device}) s'est connecté près de {city}.",
                          "Vous avez activé la validation en deux étapes.",
                          "Nous avons bloqué une tentative de connexion suspecte.",
                          "L'adresse e-mail de votre compte a été modifiée."],
               "details": ["Appareil : {device}. Lieu : {city}.", "Date : {date} à {time}.",
                           "Si c'était vous, vous n'avez rien à faire.",
                           "Sinon, changez votre mot de passe immédiatement.",
                           "Nous ne vous demanderons jamais votre mot de passe par e-mail."],
               "actions": ["Vérifier l'activité", "Sécuriser mon compte", "Consulter les paramètres de sécurité"]},
        "hu": {"subjects": ["Biztonsági figyelmeztetés", "Új bejelentkezés a {service} fiókjába", "Jelszava megváltozott",
                            "Új eszköz jelentkezett be", "Ön volt az?", "Kétlépcsős azonosítás bekapcsolva",
                            "Szokatlan tevékenység a fiókjában"],
               "events": ["Új bejelentkezést észleltünk {service} fiókjában egy {device} eszközről.",
                          "Fiókja jelszavát {date} {time}-kor módosították.",
                          "Egy új eszköz ({device}) jelentkezett be {city} közelében.",
                          "Bekapcsolta a kétlépcsős azonosítást.",
                          "Letiltottunk egy gyanús bejelentkezési kísérletet.",
                          "Megváltozott a fiókjához tartozó e-mail-cím."],
               "details": ["Eszköz: {device}. Hely: {city}.", "Időpont: {date}, {time}.",
                           "Ha Ön volt, nincs teendője.", "Ha nem Ön volt, azonnal változtassa meg jelszavát.",
                           "Soha nem kérjük jelszavát e-mailben."],
               "actions": ["Tevékenység ellenőrzése", "Fiók védelme", "Biztonsági beállítások megnyitása"]},
        "et": {"subjects": ["Turvahoiatus", "Uus sisselogimine {service} kontole", "Teie parool muudeti",
                            "Uus seade logis sisse", "Kas see olite teie?", "Kaheastmeline kinnitamine on sees",
                            "Ebatavaline tegevus teie kontol"],
               "events": ["Märkasime uut sisselogimist teie {service} kontole seadmest {device}.",
                          "Teie konto parool muudeti {date} kell {time}.",
                          "Uus seade ({device}) logis sisse asukohas {city}.",
                          "Lülitasite sisse kaheastmelise kinnitamise.",
                          "Blokeerisime kahtlase sisselogimiskatse.",
                          "Teie konto e-posti aadress muudeti."],
               "details": ["Seade: {device}. Asukoht: {city}.", "Aeg: {date} kell {time}.",
                           "Kui see olite teie, ei pea midagi tegema.", "Kui mitte, muutke kohe oma parool.",
                           "Me ei küsi kunagi teie parooli e-kirja teel."],
               "actions": ["Vaata tegevust", "Kaitse oma kontot", "Ava turvaseaded"]},
        "es": {"subjects": ["Alerta de seguridad", "Nuevo inicio de sesión en tu cuenta de {service}", "Tu contraseña ha cambiado",
                            "Nuevo dispositivo conectado", "¿Has sido tú?", "Verificación en dos pasos activada",
                            "Actividad inusual en tu cuenta"],
               "events": ["Hemos detectado un nuevo inicio de sesión en tu cuenta de {service} desde un {device}.",
                          "La contraseña de tu cuenta se cambió el {date} a las {time}.",
                          "Un nuevo dispositivo ({device}) ha accedido cerca de {city}.",
                          "Has activado la verificación en dos pasos.",
                          "Hemos bloqueado un intento de acceso sospechoso.",
                          "La dirección de correo de tu cuenta ha cambiado."],
               "details": ["Dispositivo: {device}. Ubicación: {city}.", "Fecha: {date}, {time}.",
                           "Si has sido tú, no tienes que hacer nada.", "Si no, cambia tu contraseña inmediatamente.",
                           "Nunca te pediremos tu contraseña por correo."],
               "actions": ["Revisar actividad", "Proteger mi cuenta", "Ver ajustes de seguridad"]},
    },
    "account": {
        "senders": ["Google", "Dropbox", "iCloud", "OneDrive", "GMX", "Telia", "Elisa", "Vodafone", "Orange", "Movistar",
                    "Telekom", "Yettel", "Magenta", "Nextcloud", "Canva", "Duolingo", "Evernote", "Adobe", "Miro", "Box"],
        "locals": ["no-reply", "noreply", "account", "info", "service", "hello", "support", "mail", "notifications", "team"],
        "names": ["{service}", "{service} Account", "{service} Team", "{service} Service", "{service} Kundenservice"],
        "en": {"subjects": ["Your storage is almost full", "Your account details were updated", "Please verify your email address",
                            "Your profile is {percent}% complete", "Changes to your account settings", "Your trial ends in {number} days",
                            "Your data export is ready", "Your account will be deactivated", "We updated our terms",
                            "You've used {percent}% of your mobile data", "Action needed: confirm your phone number"],
               "events": ["You're using {percent}% of your storage.", "Your display name and photo were updated.",
                          "Confirm that this is your email address to finish setting up your account.",
                          "Your free trial ends in {number} days; your files stay safe.",
                          "The archive of your data you asked for is ready to download for 7 days.",
                          "We haven't seen you in a while, so your inactive account will be deactivated in 30 days.",
                          "We're updating our terms of service from {date}.",
                          "You have used {percent}% of this month's data allowance.",
                          "Your language was changed to English."],
               "details": ["Files stop syncing when the storage is full.", "Nothing changes for you unless you want it to.",
                           "This link expires in 24 hours.", "Sign in to keep your account active.",
                           "The change applies to all your devices."],
               "actions": ["Manage storage", "Verify email", "Open settings", "Download your data", "Review the changes"]},
        "de": {"subjects": ["Ihr Speicher ist fast voll", "Ihre Kontodaten wurden aktualisiert", "Bitte bestätigen Sie Ihre E-Mail-Adresse",
                            "Änderungen an Ihren Kontoeinstellungen", "Ihr Datenvolumen ist zu {percent}% verbraucht",
                            "Ihre Testphase endet in {number} Tagen", "Ihr Datenexport ist fertig"],
               "events": ["Sie nutzen {percent}% Ihres Speicherplatzes.", "Ihr Anzeigename wurde geändert.",
                          "Bitte bestätigen Sie Ihre E-Mail-Adresse, um die Einrichtung abzuschließen.",
                          "Sie haben {percent}% Ihres monatlichen Datenvolumens verbraucht.",
                          "Ihr Export steht 7 Tage lang zum Herunterladen bereit.",
                          "Wir passen unsere Nutzungsbedingungen zum {date} an."],
               "details": ["Ist der Speicher voll, werden keine Dateien mehr synchronisiert.", "Der Link ist 24 Stunden gültig.",
                           "Für Sie ändert sich nichts.", "Die Änderung gilt für alle Geräte."],
               "actions": ["Speicher verwalten", "E-Mail-Adresse bestätigen", "Einstellungen öffnen"]},
        "fr": {"subjects": ["Votre espace de stockage est presque plein", "Vos informations de compte ont été mises à jour",
                            "Confirmez votre adresse e-mail", "Vous avez consommé {percent}% de votre forfait data",
                            "Votre période d'essai se termine dans {number} jours", "Modification de nos conditions"],
               "events": ["Vous utilisez {percent}% de votre espace de stockage.", "Votre nom d'affichage a été modifié.",
                          "Confirmez votre adresse e-mail pour terminer l'inscription.",
                          "Vous avez utilisé {percent}% de votre forfait internet mobile ce mois-ci.",
                          "Nos conditions d'utilisation évoluent à partir du {date}."],
               "details": ["Quand l'espace est plein, vos fichiers ne sont plus synchronisés.", "Ce lien expire dans 24 heures.",
                           "Rien ne change pour vous.", "La modification s'applique à tous vos appareils."],
               "actions": ["Gérer mon espace", "Confirmer mon adresse", "Ouvrir les paramètres"]},
        "hu": {"subjects": ["Tárhelye majdnem megtelt", "Fiókadatai frissültek", "Kérjük, erősítse meg e-mail-címét",
                            "Elhasználta mobilinternet-kerete {percent}%-át", "Próbaidőszaka {number} nap múlva lejár"],
               "events": ["Tárhelye {percent}%-át használja.", "Megváltozott a megjelenített neve.",
                          "Erősítse meg e-mail-címét a regisztráció befejezéséhez.",
                          "Ebben a hónapban elhasználta adatkerete {percent}%-át.",
                          "Felhasználási feltételeink {date}-tól változnak."],
               "details": ["Ha a tárhely megtelik, a fájlok szinkronizálása leáll.", "A link 24 óráig érvényes.",
                           "Önnek nincs teendője.", "A változás minden eszközére érvényes."],
               "actions": ["Tárhely kezelése", "E-mail-cím megerősítése", "Beállítások megnyitása"]},
        "et": {"subjects": ["Teie salvestusruum on peaaegu täis", "Teie andmeid uuendati", "Palun kinnitage oma e-posti aadress",
                            "Olete kasutanud {percent}% mobiilse interneti mahust", "Teie prooviperiood lõpeb {number} päeva pärast"],
               "events": ["Kasutate {percent}% oma salvestusruumist.", "Teie kuvatavat nime muudeti.",
                          "Registreerimise lõpetamiseks kinnitage oma e-posti aadress.",
                          "Olete sel kuul kasutanud {percent}% andmemahust.",
                          "Meie kasutustingimused muutuvad alates {date}."],
               "details": ["Kui ruum saab täis, failid enam ei sünkroniseeru.", "Link kehtib 24 tundi.",
                           "Teie jaoks ei muutu midagi.", "Muudatus kehtib kõigis seadmetes."],
               "actions": ["Halda salvestusruumi", "Kinnita e-posti aadress", "Ava seaded"]},
        "es": {"subjects": ["Tu almacenamiento está casi lleno", "Se actualizaron los datos de tu cuenta", "Confirma tu dirección de correo",
                            "Has consumido el {percent}% de tus datos móviles", "Tu prueba gratuita termina en {number} días"],
               "events": ["Estás usando el {percent}% de tu almacenamiento.", "Tu nombre visible ha cambiado.",
                          "Confirma tu dirección de correo para terminar el registro.",
                          "Has usado el {percent}% de tu tarifa de datos este mes.",
                          "Actualizamos nuestras condiciones a partir del {date}."],
               "details": ["Cuando el almacenamiento se llena, los archivos dejan de sincronizarse.", "El enlace caduca en 24 horas.",
                           "Para ti no cambia nada.", "El cambio se aplica a todos tus dispositivos."],
               "actions": ["Gestionar almacenamiento", "Confirmar correo", "Abrir ajustes"]},
    },
    "delivery": {
        "senders": ["DHL", "DPD", "GLS", "UPS", "Hermes", "PostNord", "Omniva", "Itella SmartPost", "Foxpost", "Magyar Posta",
                    "Packeta", "Colissimo", "Chronopost", "Mondial Relay", "SEUR", "Correos", "MRW", "Royal Mail", "Evri",
                    "InPost", "Deutsche Post", "La Poste", "Venipak", "Expresso"],
        "locals": ["noreply", "no-reply", "notification", "tracking", "info", "service", "paket", "noreply-tracking", "kuller",
                   "notificaciones", "avis"],
        "names": ["{service}", "{service} Paket", "{service} Tracking", "{service} Notification", "{service}"],
        "en": {"subjects": ["Your parcel is ready for pickup", "Sorry we missed you", "Your parcel arrives today",
                            "Your delivery window: {time}-{time2}", "Parcel delivered", "Your parcel is in locker {number}",
                            "Delivery attempt failed", "Your courier is on the way", "Your parcel from {other_last} is on its way",
                            "Collect your parcel by {date}"],
               "events": ["Your parcel is waiting at the pickup point in {city}.", "We tried to deliver your parcel today but nobody was home.",
                          "Your parcel will be delivered today between {time} and {time2}.",
                          "Your parcel has been placed in parcel locker {number}, {city}.",
                          "Your parcel was delivered and left with your neighbour.",
                          "Your courier {other} is {number} stops away.",
                          "The sender has handed your parcel to us."],
               "details": ["Tracking number {ref}.", "Door code: {code}.", "Please bring an ID when you collect it.",
                           "The parcel will be kept for 7 days and then returned to the sender.",
                           "You can change the delivery address or pick another day.", "Estimated arrival {day}."],
               "actions": ["Track your parcel", "Rearrange delivery", "Choose a pickup point", "Show pickup code"]},
        "de": {"subjects": ["Ihr Paket liegt zur Abholung bereit", "Wir haben Sie leider nicht angetroffen", "Ihr Paket kommt heute",
                            "Zustellung heute zwischen {time} und {time2}", "Ihr Paket wurde zugestellt", "Paket in der Packstation",
                            "Ihre Sendung ist unterwegs"],
               "events": ["Ihr Paket liegt in der Filiale in {city} zur Abholung bereit.", "Wir konnten Ihr Paket heute nicht zustellen.",
                          "Ihr Paket wird heute zwischen {time} und {time2} Uhr zugestellt.",
                          "Ihr Paket wurde in die Packstation {number} in {city} eingelegt.",
                          "Ihr Paket wurde bei Ihrem Nachbarn abgegeben.", "Der Absender hat uns Ihr Paket übergeben."],
               "details": ["Sendungsnummer {ref}.", "Abholcode: {code}.", "Bitte bringen Sie einen Ausweis mit.",
                           "Die Sendung wird 7 Tage aufbewahrt.", "Sie können einen Wunschtag wählen."],
               "actions": ["Sendung verfolgen", "Zustellung ändern", "Abholcode anzeigen"]},
        "fr": {"subjects": ["Votre colis est disponible en point relais", "Nous sommes passés en votre absence", "Votre colis arrive aujourd'hui",
                            "Livraison prévue entre {time} et {time2}", "Votre colis a été livré", "Votre colis est dans la consigne {number}"],
               "events": ["Votre colis vous attend dans votre point relais à {city}.", "Nous sommes passés aujourd'hui mais vous étiez absent.",
                          "Votre colis sera livré aujourd'hui entre {time} et {time2}.",
                          "Votre colis a été déposé dans la consigne {number} à {city}.",
                          "Votre colis a été remis à votre voisin.", "L'expéditeur nous a confié votre colis."],
               "details": ["Numéro de suivi {ref}.", "Code de retrait : {code}.", "Munissez-vous d'une pièce d'identité.",
                           "Le colis est conservé 10 jours.", "Vous pouvez choisir un autre jour de livraison."],
               "actions": ["Suivre mon colis", "Modifier la livraison", "Afficher le code de retrait"]},
        "hu": {"subjects": ["Csomagja átvehető", "Nem találtuk otthon", "Csomagja ma érkezik", "Kézbesítés ma {time} és {time2} között",
                            "Csomagját kézbesítettük", "Csomagja az automatában van"],
               "events": ["Csomagja átvehető a {city}i átvételi ponton.", "Ma megpróbáltuk kézbesíteni csomagját, de nem találtuk otthon.",
                          "Csomagját ma {time} és {time2} között kézbesítjük.",
                          "Csomagját elhelyeztük a {city}i csomagautomatában.",
                          "Csomagját a szomszédnál hagytuk.", "A feladó átadta nekünk a csomagját."],
               "details": ["Csomagszám: {ref}.", "Nyitókód: {code}.", "Átvételkor hozza magával személyi igazolványát.",
                           "A csomagot 5 munkanapig őrizzük.", "Módosíthatja a kézbesítés napját."],
               "actions": ["Csomagkövetés", "Kézbesítés módosítása", "Átvételi kód megjelenítése"]},
        "et": {"subjects": ["Teie pakk on kättesaadav", "Kuller ei leidnud teid kodust", "Teie pakk saabub täna",
                            "Kättetoimetamine täna {time}-{time2}", "Pakk on kätte toimetatud", "Teie pakk on pakiautomaadis"],
               "events": ["Teie pakk ootab teid pakipunktis asukohas {city}.", "Püüdsime teie pakki täna kätte toimetada, kuid teid polnud kodus.",
                          "Kuller toob teie paki täna vahemikus {time}-{time2}.",
                          "Teie pakk on jõudnud pakiautomaati {city}.", "Pakk jäeti teie naabrile.",
                          "Saatja andis teie paki meile üle."],
               "details": ["Saadetise number {ref}.", "Uksekood: {code}.", "Võtke kaasa isikut tõendav dokument.",
                           "Pakk ootab teid 7 päeva.", "Saate valida teise kättetoimetamise aja."],
               "actions": ["Jälgi saadetist", "Muuda kättetoimetamist", "Näita koodi"]},
        "es": {"subjects": ["Tu paquete está listo para recoger", "No te encontramos en casa", "Tu paquete llega hoy",
                            "Entrega hoy entre las {time} y las {time2}", "Paquete entregado", "Tu paquete está en el locker {number}"],
               "events": ["Tu paquete te espera en el punto de recogida de {city}.", "Hoy intentamos entregar tu paquete pero no había nadie.",
                          "Entregaremos tu paquete hoy entre las {time} y las {time2}.",
                          "Tu paquete está en el locker {number} de {city}.", "Dejamos tu paquete con tu vecino.",
                          "El remitente nos ha entregado tu paquete."],
               "details": ["Número de seguimiento {ref}.", "Código de recogida: {code}.", "Lleva tu DNI para recogerlo.",
                           "Guardaremos el paquete 7 días.", "Puedes cambiar el día de entrega."],
               "actions": ["Seguir mi envío", "Cambiar la entrega", "Ver código de recogida"]},
    },
    "calendar": {
        "senders": ["Google Calendar", "Outlook", "Calendar", "Calendly", "Zoom", "Microsoft Teams", "Fastmail Calendar",
                    "Proton Calendar", "Doodle", "Cal.com", "Kalender", "Agenda"],
        "locals": ["calendar-notification", "calendar", "no-reply", "noreply", "invites", "notifications", "agenda"],
        "names": ["{service}", "{other} {other_last} (via {service})", "{service}", "{other} {other_last}"],
        "en": {"subjects": ["Invitation: {topic} sync @ {day} {time}", "Updated invitation: Team meeting", "Canceled: 1:1 with {other}",
                            "Reminder: {topic} workshop at {time}", "{other} accepted: Planning session", "New event: {topic} review",
                            "Event moved to {day} {time}", "Notification: Standup @ {time}", "{other} declined your invitation"],
               "events": ["{other} {other_last} has invited you to an event.", "This event has been updated: the time changed to {time}.",
                          "{other} has canceled this event.", "This is a reminder for the following event.",
                          "{other} accepted your invitation.", "The event was moved to {day} at {time}."],
               "details": ["When: {day} {time} - {time2}.", "Where: Room {number}, 2nd floor.", "Where: online, link in the event.",
                           "Guests: {other}, {first}, and {number} others.", "Organizer: {other} {other_last}.",
                           "Going? Yes - Maybe - No"],
               "actions": ["View event", "Join meeting", "Open calendar", "Reply for this event only"]},
        "de": {"subjects": ["Einladung: Teambesprechung am {day} um {time}", "Aktualisierte Einladung: Planung", "Abgesagt: Termin mit {other}",
                            "Erinnerung: Workshop um {time}", "{other} hat zugesagt: Projektrunde", "Termin verschoben auf {day}"],
               "events": ["{other} {other_last} hat Sie zu einem Termin eingeladen.", "Dieser Termin wurde geändert: neue Uhrzeit {time}.",
                          "{other} hat diesen Termin abgesagt.", "Dies ist eine Erinnerung an folgenden Termin.",
                          "{other} hat Ihre Einladung angenommen."],
               "details": ["Wann: {day} {time} - {time2}.", "Wo: Raum {number}.", "Teilnehmer: {other}, {first} und {number} weitere.",
                           "Zusagen? Ja - Vielleicht - Nein"],
               "actions": ["Termin ansehen", "An Besprechung teilnehmen", "Kalender öffnen"]},
        "fr": {"subjects": ["Invitation : réunion d'équipe {day} à {time}", "Invitation mise à jour : point projet", "Annulé : rendez-vous avec {other}",
                            "Rappel : atelier à {time}", "{other} a accepté : réunion de planning", "Événement déplacé à {day}"],
               "events": ["{other} {other_last} vous a invité à un événement.", "Cet événement a été modifié : nouvel horaire {time}.",
                          "{other} a annulé cet événement.", "Ceci est un rappel pour l'événement suivant.",
                          "{other} a accepté votre invitation."],
               "details": ["Quand : {day} {time} - {time2}.", "Où : salle {number}.", "Participants : {other}, {first} et {number} autres.",
                           "Participer ? Oui - Peut-être - Non"],
               "actions": ["Voir l'événement", "Rejoindre la réunion", "Ouvrir l'agenda"]},
        "hu": {"subjects": ["Meghívó: csapatmegbeszélés {day} {time}", "Frissített meghívó: tervezés", "Lemondva: találkozó {other} részvételével",
                            "Emlékeztető: workshop {time}-kor", "{other} elfogadta: projektegyeztetés"],
               "events": ["{other_last} {other} meghívta Önt egy eseményre.", "Az esemény módosult: az új időpont {time}.",
                          "{other} lemondta az eseményt.", "Ez egy emlékeztető a következő eseményről.",
                          "{other} elfogadta a meghívását."],
               "details": ["Mikor: {day} {time} - {time2}.", "Hol: {number}. tárgyaló.", "Résztvevők: {other}, {first} és még {number} fő.",
                           "Részt vesz? Igen - Talán - Nem"],
               "actions": ["Esemény megtekintése", "Csatlakozás", "Naptár megnyitása"]},
        "et": {"subjects": ["Kutse: meeskonna koosolek {day} kell {time}", "Uuendatud kutse: planeerimine", "Tühistatud: kohtumine {other}ga",
                            "Meeldetuletus: töötuba kell {time}", "{other} nõustus: projekti arutelu"],
               "events": ["{other} {other_last} kutsus teid sündmusele.", "Sündmust muudeti: uus kellaaeg {time}.",
                          "{other} tühistas selle sündmuse.", "See on meeldetuletus järgmise sündmuse kohta.",
                          "{other} võttis teie kutse vastu."],
               "details": ["Millal: {day} {time} - {time2}.", "Kus: ruum {number}.", "Osalejad: {other}, {first} ja veel {number}.",
                           "Kas osalete? Jah - Võib-olla - Ei"],
               "actions": ["Vaata sündmust", "Liitu koosolekuga", "Ava kalender"]},
        "es": {"subjects": ["Invitación: reunión de equipo {day} a las {time}", "Invitación actualizada: planificación", "Cancelado: reunión con {other}",
                            "Recordatorio: taller a las {time}", "{other} ha aceptado: revisión del proyecto"],
               "events": ["{other} {other_last} te ha invitado a un evento.", "Este evento ha cambiado: nueva hora {time}.",
                          "{other} ha cancelado este evento.", "Este es un recordatorio del siguiente evento.",
                          "{other} ha aceptado tu invitación."],
               "details": ["Cuándo: {day} {time} - {time2}.", "Dónde: sala {number}.", "Invitados: {other}, {first} y {number} más.",
                           "¿Asistirás? Sí - Quizás - No"],
               "actions": ["Ver evento", "Unirse a la reunión", "Abrir calendario"]},
    },
    "reminder": {
        "senders": ["Doctolib", "Digilugu", "Terveyskeskus", "Medicover", "Library", "Stadtbibliothek", "Bibliothèque", "Könyvtár",
                    "Raamatukogu", "Biblioteca", "Todoist", "Any.do", "Asana", "Google Tasks", "Sanitas", "Dentalia", "Zahnarztpraxis",
                    "Vet Clinic", "TÜV", "ITV", "Autoservice", "Kindergarten", "Gym", "Fitness Club"],
        "locals": ["no-reply", "noreply", "reminders", "reminder", "info", "termine", "rappel", "emlekezteto", "meeldetuletus",
                   "recordatorios", "notifications", "service"],
        "names": ["{service}", "{service} reminders", "{service} {city}", "{service}"],
        "en": {"subjects": ["Reminder: your appointment {day} at {time}", "Items due soon", "Don't forget: {topic} class {day}",
                            "Your task is due {day}", "Time for your car inspection", "Your prescription is ready to renew",
                            "Reminder: return your books by {date}", "Your vaccination is due", "You have {number} tasks due today"],
               "events": ["This is a reminder of your appointment {day} at {time}.", "{number} items you borrowed are due on {date}.",
                          "Your task Finish the report is due {day}.", "Your car's annual inspection is due next month.",
                          "Your booster vaccination is due.", "Your class starts {day} at {time}.",
                          "You have {number} tasks due today."],
               "details": ["With: Dr {other_last}.", "Please arrive 10 minutes early.", "If you can't make it, cancel at least 24 hours before.",
                           "You can renew online unless someone else reserved the item.", "Address: {city}, main building.",
                           "Bring your insurance card."],
               "actions": ["Manage appointment", "Renew items", "Open your tasks", "Book a time", "Cancel or reschedule"]},
        "de": {"subjects": ["Erinnerung: Ihr Termin {day} um {time}", "Leihfrist endet bald", "Ihre Aufgabe ist {day} fällig",
                            "Hauptuntersuchung fällig", "Erinnerung an Ihre Impfung", "Nicht vergessen: Kurs {day}"],
               "events": ["Wir erinnern Sie an Ihren Termin {day} um {time}.", "Die Leihfrist für {number} Medien endet am {date}.",
                          "Ihre Aufgabe Bericht abschließen ist {day} fällig.", "Die Hauptuntersuchung Ihres Fahrzeugs ist nächsten Monat fällig.",
                          "Ihr Kurs beginnt {day} um {time}."],
               "details": ["Bei: Dr. {other_last}.", "Bitte kommen Sie 10 Minuten früher.", "Bitte sagen Sie spätestens 24 Stunden vorher ab.",
                           "Sie können online verlängern.", "Bitte Versichertenkarte mitbringen."],
               "actions": ["Termin verwalten", "Medien verlängern", "Aufgaben öffnen"]},
        "fr": {"subjects": ["Rappel : votre rendez-vous {day} à {time}", "Vos prêts arrivent à échéance", "Votre tâche est à rendre {day}",
                            "Contrôle technique à prévoir", "Rappel de vaccination", "N'oubliez pas : cours {day}"],
               "events": ["Nous vous rappelons votre rendez-vous {day} à {time}.", "{number} documents empruntés sont à rendre le {date}.",
                          "Votre tâche Finaliser le rapport est à rendre {day}.", "Le contrôle technique de votre véhicule arrive à échéance.",
                          "Votre cours commence {day} à {time}."],
               "details": ["Avec : Dr {other_last}.", "Merci d'arriver 10 minutes en avance.", "En cas d'empêchement, annulez 24 h avant.",
                           "Vous pouvez prolonger en ligne.", "Pensez à votre carte Vitale."],
               "actions": ["Gérer mon rendez-vous", "Prolonger mes prêts", "Voir mes tâches"]},
        "hu": {"subjects": ["Emlékeztető: időpontja {day} {time}", "Lejáró kölcsönzések", "Feladata {day} esedékes",
                            "Esedékes a műszaki vizsga", "Oltási emlékeztető"],
               "events": ["Emlékeztetjük, hogy időpontja {day} {time}-kor lesz.", "{number} kölcsönzött dokumentum határideje {date}.",
                          "A Jelentés befejezése feladat {day} esedékes.", "Gépjárműve műszaki vizsgája a jövő hónapban lejár.",
                          "Órája {day} {time}-kor kezdődik."],
               "details": ["Orvos: dr. {other_last}.", "Kérjük, érkezzen 10 perccel korábban.", "Ha nem tud jönni, 24 órával előtte mondja le.",
                           "A kölcsönzést online meghosszabbíthatja.", "Hozza magával TAJ-kártyáját."],
               "actions": ["Időpont kezelése", "Kölcsönzés meghosszabbítása", "Feladatok megnyitása"]},
        "et": {"subjects": ["Meeldetuletus: teie vastuvõtt {day} kell {time}", "Laenutuste tähtaeg läheneb", "Teie ülesande tähtaeg on {day}",
                            "Tehnoülevaatus on tulemas", "Vaktsineerimise meeldetuletus"],
               "events": ["Tuletame meelde teie vastuvõttu {day} kell {time}.", "{number} laenutatud teavikut tuleb tagastada {date}.",
                          "Ülesande Aruande lõpetamine tähtaeg on {day}.", "Teie sõiduki tehnoülevaatus on järgmisel kuul.",
                          "Teie trenn algab {day} kell {time}."],
               "details": ["Arst: dr {other_last}.", "Palun tulge 10 minutit varem.", "Kui te ei saa tulla, tühistage aeg 24 tundi ette.",
                           "Laenutust saab pikendada e-kataloogis.", "Võtke kaasa isikut tõendav dokument."],
               "actions": ["Halda broneeringut", "Pikenda laenutust", "Ava ülesanded"]},
        "es": {"subjects": ["Recordatorio: tu cita {day} a las {time}", "Tus préstamos vencen pronto", "Tu tarea vence {day}",
                            "Te toca pasar la ITV", "Recordatorio de vacunación"],
               "events": ["Te recordamos tu cita {day} a las {time}.", "{number} documentos prestados vencen el {date}.",
                          "Tu tarea Terminar el informe vence {day}.", "La ITV de tu vehículo caduca el mes que viene.",
                          "Tu clase empieza {day} a las {time}."],
               "details": ["Con: Dr. {other_last}.", "Llega 10 minutos antes.", "Si no puedes acudir, anula con 24 horas de antelación.",
                           "Puedes renovar en línea.", "Trae tu tarjeta sanitaria."],
               "actions": ["Gestionar cita", "Renovar préstamos", "Ver mis tareas"]},
    },
    "social": {
        "senders": ["Facebook", "Instagram", "LinkedIn", "X", "Strava", "Reddit", "Discord", "Mastodon", "YouTube", "TikTok",
                    "Pinterest", "Goodreads", "Duolingo", "Komoot", "Letterboxd", "Bluesky", "Telegram", "WhatsApp", "Signal"],
        "locals": ["notification", "notifications", "no-reply", "noreply", "messages-noreply", "info", "notify", "updates"],
        "names": ["{service}", "{other} {other_last} via {service}", "{service}", "{other} on {service}"],
        "en": {"subjects": ["{other} mentioned you in a comment", "{other} commented on your post", "{other} {other_last} wants to connect",
                            "{number} people liked your photo", "{other} tagged you in a photo", "You have a new follower",
                            "{other} replied to your comment", "New message from {other}", "{other} gave you kudos",
                            "{number} new notifications"],
               "events": ["{other} mentioned you: are you coming too?", "{other} commented on your post: Great shot!",
                          "{other} {other_last} sent you a connection request.", "{number} people liked your photo from {city}.",
                          "{other} tagged you in a photo.", "{other} started following you.", "{other} replied: haha, exactly.",
                          "{other} sent you a message.", "{other} gave you kudos on your Morning Ride."],
               "details": ["See what they said.", "You have {number} unread notifications.", "{other} is a friend of {first}."],
               "actions": ["View post", "Reply", "Accept", "See all notifications", "Open the app"]},
        "de": {"subjects": ["{other} hat dich in einem Kommentar erwähnt", "{other} hat deinen Beitrag kommentiert", "{other} möchte sich mit dir vernetzen",
                            "{number} Personen gefällt dein Foto", "Du hast einen neuen Follower", "Neue Nachricht von {other}"],
               "events": ["{other} hat dich erwähnt: Kommst du auch?", "{other} hat deinen Beitrag kommentiert: Tolles Foto!",
                          "{other} {other_last} hat dir eine Kontaktanfrage gesendet.", "{other} folgt dir jetzt.",
                          "{other} hat dir eine Nachricht geschickt."],
               "details": ["Du hast {number} ungelesene Benachrichtigungen.", "Sieh dir an, was sie geschrieben hat."],
               "actions": ["Beitrag ansehen", "Antworten", "Annehmen", "App öffnen"]},
        "fr": {"subjects": ["{other} vous a mentionné dans un commentaire", "{other} a commenté votre publication", "{other} souhaite rejoindre votre réseau",
                            "{number} personnes aiment votre photo", "Vous avez un nouvel abonné", "Nouveau message de {other}"],
               "events": ["{other} vous a mentionné : tu viens aussi ?", "{other} a commenté votre publication : Superbe photo !",
                          "{other} {other_last} vous a envoyé une invitation.", "{other} vous suit désormais.",
                          "{other} vous a envoyé un message."],
               "details": ["Vous avez {number} notifications non lues.", "Découvrez ce qu'il a écrit."],
               "actions": ["Voir la publication", "Répondre", "Accepter", "Ouvrir l'application"]},
        "hu": {"subjects": ["{other} megemlített egy hozzászólásban", "{other} hozzászólt a bejegyzésedhez", "{other} ismerősnek jelölt",
                            "{number} embernek tetszik a fotód", "Új követőd van", "Új üzenet {other} felhasználótól"],
               "events": ["{other} megemlített: Te is jössz?", "{other} hozzászólt a bejegyzésedhez: Szuper kép!",
                          "{other_last} {other} ismerősnek jelölt.", "{other} mostantól követ téged.", "{other} üzenetet küldött neked."],
               "details": ["{number} olvasatlan értesítésed van.", "Nézd meg, mit írt."],
               "actions": ["Bejegyzés megtekintése", "Válasz", "Elfogadás", "Alkalmazás megnyitása"]},
        "et": {"subjects": ["{other} mainis sind kommentaaris", "{other} kommenteeris sinu postitust", "{other} soovib sinuga ühenduda",
                            "{number} inimesele meeldib sinu foto", "Sul on uus jälgija", "Uus sõnum kasutajalt {other}"],
               "events": ["{other} mainis sind: kas sa tuled ka?", "{other} kommenteeris sinu postitust: Äge pilt!",
                          "{other} {other_last} saatis sulle kontaktikutse.", "{other} hakkas sind jälgima.", "{other} saatis sulle sõnumi."],
               "details": ["Sul on {number} lugemata teavitust.", "Vaata, mida ta kirjutas."],
               "actions": ["Vaata postitust", "Vasta", "Nõustu", "Ava rakendus"]},
        "es": {"subjects": ["{other} te mencionó en un comentario", "{other} comentó tu publicación", "{other} quiere conectar contigo",
                            "A {number} personas les gusta tu foto", "Tienes un nuevo seguidor", "Nuevo mensaje de {other}"],
               "events": ["{other} te mencionó: ¿vienes también?", "{other} comentó tu publicación: ¡Qué foto!",
                          "{other} {other_last} te envió una solicitud.", "{other} empezó a seguirte.", "{other} te envió un mensaje."],
               "details": ["Tienes {number} notificaciones sin leer.", "Mira lo que ha escrito."],
               "actions": ["Ver publicación", "Responder", "Aceptar", "Abrir la app"]},
    },
    "work": {
        "senders": ["GitHub", "GitLab", "Bitbucket", "Jira", "Confluence", "Trello", "Asana", "Notion", "Slack", "Figma",
                    "Linear", "ClickUp", "Monday.com", "Google Docs", "Google Drive", "SharePoint", "Miro", "Sentry", "Vercel",
                    "Netlify", "CircleCI", "Jenkins", "Datadog", "Grafana", "PagerDuty", "UptimeRobot", "Basecamp"],
        "locals": ["notifications", "noreply", "no-reply", "alerts", "jira", "gitlab", "builds", "ci", "bot", "notify",
                   "drive-shares-noreply", "comments-noreply", "feedback"],
        "names": ["{service}", "{other} {other_last} (via {service})", "{service}", "{service} Alerts", "{other} {other_last}"],
        "en": {"subjects": ["[{project}] Build failed on main", "{other} requested your review on #{number}", "Pull request #{number} was merged",
                            "[{project}] New issue: crash on start-up", "{other} assigned you a task", "{other} shared a document with you",
                            "{other} commented on Roadmap {date}", "Alert: error rate above 5% on {project}", "[RESOLVED] {project} is back up",
                            "Monitor is DOWN: {project}", "Deployment succeeded: {project}", "You have {number} unread messages in #{project}",
                            "[JIRA] ({project}-{big}) status changed to Done", "{other} moved a card to Done"],
               "events": ["The workflow CI failed on branch main ({number} jobs, 1 failed).", "{other} requested your review on pull request #{number}.",
                          "{other} merged pull request #{number} into main.", "{other} opened a new issue in {project}.",
                          "{other} {other_last} assigned you the task Update the onboarding page.",
                          "{other} shared the document Q{number} plan with you.", "{other} left a comment: can you check the numbers?",
                          "The error rate on {project} has been above 5% for 10 minutes.", "{project} is responding again after {number} minutes.",
                          "Your deployment of {project} is live.", "While you were away, {other} and {number} others posted in #{project}.",
                          "{other} changed the status from In Progress to Done."],
               "details": ["Commit {code}: fix the retry loop.", "{number} files changed.", "Priority: High. Assignee: you.",
                           "First seen {number} minutes ago, {big} events.", "Started at {time} UTC.",
                           "You are receiving this because you are subscribed to this thread.", "Reply to this email or view it on the website."],
               "actions": ["View pull request", "Open issue", "View logs", "Open document", "Acknowledge", "Open Slack", "View on board"]},
        "de": {"subjects": ["[{project}] Build fehlgeschlagen", "{other} bittet um Ihr Review", "{other} hat Ihnen eine Aufgabe zugewiesen",
                            "{other} hat ein Dokument mit Ihnen geteilt", "Warnung: Server {project} nicht erreichbar"],
               "events": ["Der Build auf main ist fehlgeschlagen.", "{other} hat Ihnen die Aufgabe Angebot prüfen zugewiesen.",
                          "{other} hat das Dokument Budget {date} mit Ihnen geteilt.", "{other} hat einen Kommentar hinterlassen.",
                          "Der Dienst {project} antwortet seit {number} Minuten nicht."],
               "details": ["Priorität: hoch.", "Seit {time} Uhr.", "{number} Dateien geändert."],
               "actions": ["Aufgabe öffnen", "Dokument öffnen", "Protokoll ansehen"]},
        "fr": {"subjects": ["[{project}] Échec du build", "{other} vous demande une relecture", "{other} vous a assigné une tâche",
                            "{other} a partagé un document avec vous", "Alerte : {project} ne répond plus"],
               "events": ["Le build sur main a échoué.", "{other} vous a assigné la tâche Relire le devis.",
                          "{other} a partagé le document Budget {date} avec vous.", "{other} a laissé un commentaire.",
                          "Le service {project} ne répond plus depuis {number} minutes."],
               "details": ["Priorité : haute.", "Depuis {time}.", "{number} fichiers modifiés."],
               "actions": ["Ouvrir la tâche", "Ouvrir le document", "Voir les journaux"]},
        "hu": {"subjects": ["[{project}] Sikertelen build", "{other} kódellenőrzést kért Öntől", "{other} feladatot rendelt Önhöz",
                            "{other} megosztott Önnel egy dokumentumot", "Riasztás: {project} nem elérhető"],
               "events": ["A main ágon a build sikertelen volt.", "{other} Önhöz rendelte az Árajánlat ellenőrzése feladatot.",
                          "{other} megosztotta Önnel a Költségvetés {date} dokumentumot.", "{other} megjegyzést írt.",
                          "A {project} szolgáltatás {number} perce nem válaszol."],
               "details": ["Prioritás: magas.", "Kezdete: {time}.", "{number} fájl módosult."],
               "actions": ["Feladat megnyitása", "Dokumentum megnyitása", "Naplók megtekintése"]},
        "et": {"subjects": ["[{project}] Build ebaõnnestus", "{other} palub teie ülevaatust", "{other} määras teile ülesande",
                            "{other} jagas teiega dokumenti", "Hoiatus: {project} ei vasta"],
               "events": ["Build harul main ebaõnnestus.", "{other} määras teile ülesande Pakkumise ülevaatamine.",
                          "{other} jagas teiega dokumenti Eelarve {date}.", "{other} lisas kommentaari.",
                          "Teenus {project} ei ole vastanud {number} minutit."],
               "details": ["Prioriteet: kõrge.", "Alates kell {time}.", "Muudetud {number} faili."],
               "actions": ["Ava ülesanne", "Ava dokument", "Vaata logisid"]},
        "es": {"subjects": ["[{project}] Falló la compilación", "{other} te pidió una revisión", "{other} te asignó una tarea",
                            "{other} compartió un documento contigo", "Alerta: {project} no responde"],
               "events": ["La compilación en main ha fallado.", "{other} te asignó la tarea Revisar el presupuesto.",
                          "{other} compartió el documento Presupuesto {date} contigo.", "{other} dejó un comentario.",
                          "El servicio {project} no responde desde hace {number} minutos."],
               "details": ["Prioridad: alta.", "Desde las {time}.", "{number} archivos modificados."],
               "actions": ["Abrir tarea", "Abrir documento", "Ver registros"]},
    },
    "travel": {
        "senders": ["Lufthansa", "Air Baltic", "Finnair", "Ryanair", "Wizz Air", "Iberia", "Vueling", "Air France", "easyJet",
                    "Deutsche Bahn", "SNCF", "Renfe", "MÁV", "Elron", "Lux Express", "FlixBus", "Bolt", "Uber", "Cabify",
                    "Tallink", "Eckerö Line", "ÖBB", "Flightradar", "Airport"],
        "locals": ["noreply", "no-reply", "info", "notifications", "service", "ertesito", "teavitus", "avisos", "alerts", "reisen"],
        "names": ["{service}", "{service} Service", "{service} Travel Info", "{service}"],
        "en": {"subjects": ["Your flight is delayed", "Gate change for your flight", "Check-in is now open", "Your train is running late",
                            "Platform change", "Your driver is arriving", "Boarding starts at {time}", "Schedule change on your trip",
                            "Your bus departs in 2 hours"],
               "events": ["Your flight to {city} is delayed; the new departure time is {time2}.", "Your flight now departs from gate {number}.",
                          "Online check-in for your trip to {city} is open.", "Your train to {city} is running about {number} minutes late.",
                          "Your train now leaves from platform {number}.", "{other} is arriving in a grey Toyota.",
                          "Boarding for your flight starts at {time} at gate {number}.", "The departure of your ferry changed to {time}."],
               "details": ["We apologise for the inconvenience.", "New arrival time: {time2}.", "Your connection is not affected.",
                           "Please be at the pick-up point in 2 minutes.", "Have your boarding pass ready."],
               "actions": ["Check in now", "See live status", "Open the app", "Show boarding pass"]},
        "de": {"subjects": ["Ihr Flug ist verspätet", "Gate-Änderung für Ihren Flug", "Der Check-in ist geöffnet", "Verspätung: Ihr Zug nach {city}",
                            "Gleiswechsel", "Ihr Fahrer ist gleich da"],
               "events": ["Ihr Flug nach {city} ist verspätet, neue Abflugzeit {time2}.", "Ihr Flug startet jetzt von Gate {number}.",
                          "Der Online-Check-in für Ihre Reise nach {city} ist geöffnet.", "Ihr Zug nach {city} hat etwa {number} Minuten Verspätung.",
                          "Ihr Zug fährt heute von Gleis {number}.", "{other} kommt in einem grauen Toyota."],
               "details": ["Wir bitten um Entschuldigung.", "Neue Ankunftszeit: {time2}.", "Ihr Anschluss wird voraussichtlich erreicht."],
               "actions": ["Jetzt einchecken", "Reiseverlauf ansehen", "App öffnen"]},
        "fr": {"subjects": ["Votre vol est retardé", "Changement de porte d'embarquement", "L'enregistrement est ouvert", "Retard de votre train",
                            "Changement de voie", "Votre chauffeur arrive"],
               "events": ["Votre vol pour {city} est retardé, nouvel horaire de départ {time2}.", "Votre vol part désormais de la porte {number}.",
                          "L'enregistrement en ligne pour votre voyage à {city} est ouvert.", "Votre train pour {city} a environ {number} minutes de retard.",
                          "Votre train part de la voie {number}.", "{other} arrive dans une Toyota grise."],
               "details": ["Nous vous prions de nous excuser.", "Nouvelle heure d'arrivée : {time2}.", "Votre correspondance est maintenue."],
               "actions": ["S'enregistrer", "Voir l'état en direct", "Ouvrir l'application"]},
        "hu": {"subjects": ["Járata késik", "Kapuváltozás", "Megnyílt az online utasfelvétel", "Vonata késik", "Vágányváltozás", "Sofőrje érkezik"],
               "events": ["{city}i járata késik, az új indulási idő {time2}.", "Járata mostantól a {number}. kapuról indul.",
                          "Megnyílt az online utasfelvétel {city}i utazásához.", "{city} felé tartó vonata körülbelül {number} percet késik.",
                          "Vonata a {number}. vágányról indul.", "{other} egy szürke Toyotával érkezik."],
               "details": ["Elnézést kérünk a kellemetlenségért.", "Új érkezési idő: {time2}.", "Csatlakozása várhatóan elérhető."],
               "actions": ["Utasfelvétel", "Élő állapot", "Alkalmazás megnyitása"]},
        "et": {"subjects": ["Teie lend hilineb", "Väravamuudatus", "Registreerimine on avatud", "Teie rong hilineb", "Teie juht on kohe kohal"],
               "events": ["Teie lend sihtkohta {city} hilineb, uus väljumisaeg {time2}.", "Teie lend väljub nüüd väravast {number}.",
                          "Veebiregistreerimine teie reisile on avatud.", "Teie rong hilineb umbes {number} minutit.",
                          "{other} saabub halli Toyotaga."],
               "details": ["Vabandame ebamugavuste pärast.", "Uus saabumisaeg: {time2}.", "Palun olge 2 minuti pärast peatuses."],
               "actions": ["Registreeru", "Vaata reaalajas", "Ava rakendus"]},
        "es": {"subjects": ["Tu vuelo se retrasa", "Cambio de puerta de embarque", "Ya puedes facturar online", "Tu tren va con retraso",
                            "Cambio de andén", "Tu conductor está llegando"],
               "events": ["Tu vuelo a {city} se retrasa; nueva hora de salida {time2}.", "Tu vuelo sale ahora por la puerta {number}.",
                          "Ya está abierta la facturación online de tu viaje a {city}.", "Tu tren a {city} lleva unos {number} minutos de retraso.",
                          "Tu tren sale del andén {number}.", "{other} llega en un Toyota gris."],
               "details": ["Disculpa las molestias.", "Nueva hora de llegada: {time2}.", "Tu conexión no se ve afectada."],
               "actions": ["Facturar ahora", "Ver estado", "Abrir la app"]},
    },
    "service": {
        "senders": ["Elektrilevi", "Stadtwerke", "Vattenfall", "EDF", "Enedis", "Iberdrola", "E.ON", "MVM", "Tallinna Vesi",
                    "Canal de Isabel II", "Vodafone", "Telia", "Orange", "Digi", "Free", "Met Office", "DWD Wetterwarnung",
                    "Météo-France", "AEMET", "Ilmateenistus", "OMSZ", "Katastrófavédelem", "City of {city}", "Hausverwaltung"],
        "locals": ["noreply", "no-reply", "info", "teavitus", "stoerung", "alerte", "avisos", "ertesites", "service", "warnung",
                   "hoiatus", "notices"],
        "names": ["{service}", "{service} Kundenservice", "{service}", "{service} info"],
        "en": {"subjects": ["Planned power cut on {date}", "Service disruption in your area", "Water supply interruption {day}",
                            "Weather warning: strong winds", "Scheduled maintenance {day} night", "Your service is restored",
                            "Heat warning for {city}", "Road closure near your address"],
               "events": ["Because of maintenance, the electricity at your address will be off on {date} from {time} to {time2}.",
                          "A fault is affecting internet service in your area.", "The water supply on your street will be interrupted {day}.",
                          "Strong winds of up to {number} m/s are expected {day}.", "Our systems will be unavailable {day} between {time} and {time2}.",
                          "The fault in your area has been repaired.", "Temperatures above 30 degrees are expected in {city}."],
               "details": ["We apologise for the inconvenience.", "No action is needed from you.", "Our technicians are working on it.",
                           "Secure loose objects and avoid the coast.", "You don't need to restart your router."],
               "actions": ["See the outage map", "Check service status", "Update your alert settings"]},
        "de": {"subjects": ["Geplante Stromabschaltung am {date}", "Störung in Ihrer Region", "Unterbrechung der Wasserversorgung {day}",
                            "Unwetterwarnung: Sturmböen", "Wartungsarbeiten {day} Nacht", "Störung behoben"],
               "events": ["Wegen Wartungsarbeiten ist der Strom an Ihrer Adresse am {date} von {time} bis {time2} Uhr abgeschaltet.",
                          "Eine Störung beeinträchtigt das Internet in Ihrer Region.", "Die Wasserversorgung in Ihrer Straße ist {day} unterbrochen.",
                          "Für {day} werden Sturmböen bis {number} m/s erwartet.", "Die Störung in Ihrer Region wurde behoben."],
               "details": ["Wir bitten um Verständnis.", "Sie müssen nichts tun.", "Unsere Techniker arbeiten daran."],
               "actions": ["Störungskarte ansehen", "Status prüfen"]},
        "fr": {"subjects": ["Coupure de courant prévue le {date}", "Incident dans votre secteur", "Interruption de l'alimentation en eau {day}",
                            "Vigilance orange vents violents", "Maintenance programmée {day}", "Service rétabli"],
               "events": ["Pour travaux, l'électricité sera coupée à votre adresse le {date} de {time} à {time2}.",
                          "Un incident perturbe internet dans votre secteur.", "L'eau sera coupée dans votre rue {day}.",
                          "Des rafales jusqu'à {number} m/s sont attendues {day}.", "L'incident dans votre secteur est résolu."],
               "details": ["Nous vous prions de nous excuser.", "Aucune action n'est nécessaire.", "Nos équipes sont mobilisées."],
               "actions": ["Voir la carte des coupures", "Suivre l'incident"]},
        "hu": {"subjects": ["Tervezett áramszünet {date}", "Hálózati hiba az Ön körzetében", "Vízszolgáltatás szünetel {day}",
                            "Figyelmeztetés: viharos szél", "Tervezett karbantartás", "A szolgáltatás helyreállt"],
               "events": ["Karbantartás miatt {date} {time} és {time2} között áramszünet lesz az Ön címén.",
                          "Hálózati hiba érinti az internetszolgáltatást körzetében.", "Utcájában {day} szünetel a vízszolgáltatás.",
                          "{day} {number} m/s-os széllökések várhatók.", "A körzetében jelentkező hibát elhárítottuk."],
               "details": ["Megértésüket köszönjük.", "Önnek nincs teendője.", "Kollégáink dolgoznak a hiba elhárításán."],
               "actions": ["Hibatérkép megtekintése", "Állapot ellenőrzése"]},
        "et": {"subjects": ["Planeeritud elektrikatkestus {date}", "Rike teie piirkonnas", "Veekatkestus {day}", "Tormihoiatus",
                            "Hooldustööd {day} öösel", "Teenus on taastatud"],
               "events": ["Hooldustööde tõttu on teie aadressil elekter välja lülitatud {date} kell {time}-{time2}.",
                          "Rike mõjutab internetiteenust teie piirkonnas.", "Teie tänaval on {day} veekatkestus.",
                          "{day} on oodata tuuleiile kuni {number} m/s.", "Rike teie piirkonnas on kõrvaldatud."],
               "details": ["Vabandame ebamugavuste pärast.", "Teil ei ole vaja midagi teha.", "Meie tehnikud tegelevad sellega."],
               "actions": ["Vaata rikete kaarti", "Kontrolli olekut"]},
        "es": {"subjects": ["Corte de luz programado el {date}", "Incidencia en tu zona", "Corte de agua {day}", "Aviso amarillo por viento",
                            "Mantenimiento programado", "Servicio restablecido"],
               "events": ["Por trabajos de mantenimiento, no habrá luz en tu dirección el {date} de {time} a {time2}.",
                          "Una avería afecta a internet en tu zona.", "Habrá un corte de agua en tu calle {day}.",
                          "Se esperan rachas de hasta {number} m/s {day}.", "La avería en tu zona se ha solucionado."],
               "details": ["Disculpa las molestias.", "No tienes que hacer nada.", "Nuestros técnicos están trabajando en ello."],
               "actions": ["Ver mapa de incidencias", "Consultar estado"]},
    },
    "portal": {
        "senders": ["eesti.ee", "Maksu- ja Tolliamet", "eKool", "Stuudium", "KRÉTA", "Ügyfélkapu", "NAV", "ELSTER", "Bürgerportal",
                    "impots.gouv.fr", "ameli", "Pronote", "CAF", "Seguridad Social", "Agencia Tributaria", "Sparkasse", "ING",
                    "Moodle", "Canvas", "Digilugu", "Patient Portal", "Versicherung", "Kela"],
        "locals": ["noreply", "no-reply", "teavitus", "ertesites", "ne-pas-repondre", "service", "notificaciones", "info",
                   "postfach", "portal", "noreply-portal"],
        "names": ["{service}", "{service} portal", "{service}", "{service} értesítő"],
        "en": {"subjects": ["A new document is available", "You have a new message in your account", "New grade posted",
                            "Your application status has changed", "Your test results are available", "New homework assigned",
                            "A new letter in your online mailbox"],
               "events": ["A new document has been added to your online mailbox.", "You have a new message from {service} in your account.",
                          "A new grade was posted in Mathematics for {other}.", "The status of your application is now: in review.",
                          "Your laboratory results from {date} are available.", "New homework was assigned in English, due {day}."],
               "details": ["Sign in to read it.", "For your security the content is not included in this email.",
                           "This notice was sent automatically.", "You can change how you are notified in your profile."],
               "actions": ["Sign in", "Open your mailbox", "View results", "See details"]},
        "de": {"subjects": ["Neues Dokument in Ihrem Postfach", "Sie haben eine neue Nachricht", "Neuer Bescheid verfügbar",
                            "Neue Note eingetragen", "Ihre Befunde sind verfügbar", "Status Ihres Antrags geändert"],
               "events": ["In Ihrem elektronischen Postfach liegt ein neues Dokument für Sie bereit.", "Sie haben eine neue Nachricht von {service}.",
                          "Für {other} wurde eine neue Note in Mathematik eingetragen.", "Der Status Ihres Antrags lautet jetzt: in Bearbeitung.",
                          "Ihre Laborbefunde vom {date} sind verfügbar."],
               "details": ["Bitte melden Sie sich an, um es abzurufen.", "Aus Sicherheitsgründen enthält diese E-Mail keine Inhalte.",
                           "Diese Nachricht wurde automatisch versendet."],
               "actions": ["Anmelden", "Postfach öffnen", "Befunde ansehen"]},
        "fr": {"subjects": ["Un nouveau document est disponible", "Vous avez un nouveau message", "Nouvelle note publiée",
                            "Votre demande a changé de statut", "Vos résultats sont disponibles"],
               "events": ["Un nouveau document a été déposé dans votre espace personnel.", "Vous avez reçu un nouveau message de {service}.",
                          "Une nouvelle note a été publiée en mathématiques pour {other}.", "Votre demande est désormais : en cours d'instruction.",
                          "Vos résultats d'analyses du {date} sont disponibles."],
               "details": ["Connectez-vous pour le consulter.", "Par sécurité, le contenu n'est pas inclus dans ce courriel.",
                           "Ce message a été envoyé automatiquement."],
               "actions": ["Me connecter", "Ouvrir ma messagerie", "Voir les résultats"]},
        "hu": {"subjects": ["Új dokumentum érkezett", "Új üzenete érkezett", "Új jegy került a naplóba", "Kérelme állapota megváltozott",
                            "Leletei elérhetők"],
               "events": ["Tárhelyére új dokumentum érkezett.", "Új üzenete érkezett a {service} felületén.",
                          "{other} új jegyet kapott matematikából.", "Kérelme állapota: feldolgozás alatt.", "{date}-i laboreredményei elérhetők."],
               "details": ["A megtekintéshez jelentkezzen be.", "Biztonsági okból a tartalmat nem küldjük el e-mailben.",
                           "Ezt az üzenetet automatikusan küldtük."],
               "actions": ["Bejelentkezés", "Tárhely megnyitása", "Leletek megtekintése"]},
        "et": {"subjects": ["Teile on saabunud uus dokument", "Teile on uus teade", "Uus hinne", "Teie taotluse olek muutus", "Teie analüüside tulemused on valmis"],
               "events": ["Teie postkasti on saabunud uus dokument.", "Teile on saabunud uus teade asutuselt {service}.",
                          "{other} sai uue hinde matemaatikas.", "Teie taotluse olek on nüüd: menetluses.", "Teie {date} analüüside tulemused on portaalis."],
               "details": ["Lugemiseks logige sisse.", "Turvalisuse huvides ei ole sisu e-kirjas.", "Tegemist on automaatse teavitusega."],
               "actions": ["Logi sisse", "Ava postkast", "Vaata tulemusi"]},
        "es": {"subjects": ["Tienes un nuevo documento", "Tienes una notificación pendiente", "Nueva calificación publicada",
                            "Tu solicitud ha cambiado de estado", "Tus resultados ya están disponibles"],
               "events": ["Se ha depositado un nuevo documento en tu buzón electrónico.", "Tienes una comunicación pendiente de {service}.",
                          "Se ha publicado una nueva nota de Matemáticas para {other}.", "El estado de tu solicitud es ahora: en trámite.",
                          "Tus resultados de análisis del {date} están disponibles."],
               "details": ["Accede para consultarlo.", "Por seguridad, el contenido no se incluye en este correo.",
                           "Este mensaje se ha enviado automáticamente."],
               "actions": ["Acceder", "Abrir buzón", "Ver resultados"]},
    },
}
NOTICE_KIND_NAMES = sorted(NOTICE_KINDS)

# ---------------------------------------------------------------- newsletters
NEWS = {
    "en": {
        "subjects": ["{publication}: the {topic} issue", "This week in {topic}", "{percent}% off everything this weekend",
                     "Our biggest sale of the year starts now", "New arrivals you'll love",
                     "{publication} #{number}: what we're reading", "Don't miss our {topic} webinar",
                     "Last chance: {percent}% off ends tonight", "Your {day} digest", "The best of {topic} this month",
                     "5 ideas for your {topic} plans", "Introducing our new collection", "You're invited: {topic} meetup in {city}",
                     "Free shipping on orders over 50 {currency}", "Product update: what's new in {day}'s release",
                     "{first}'s letter: thoughts on {topic}", "Top stories for you", "Save the date: {topic} summit"],
        "lines": ["Welcome to this week's edition of {publication}.", "Here are the stories you shouldn't miss.",
                  "Read more on our website.", "Shop the collection before it's gone.",
                  "Use code SAVE{percent} at checkout.", "Offer valid until {day} midnight.",
                  "In this issue: {topic}, interviews and the best links of the week.",
                  "Thanks for reading! Forward this to a friend who might enjoy it.",
                  "You are receiving this email because you signed up on our website.",
                  "Unsubscribe or manage your preferences.", "Follow us on Instagram and Facebook.",
                  "Our editors picked {number} articles about {topic} for you.",
                  "Register now, seats are limited.", "Discover new products picked for you.",
                  "Members get early access to the sale.", "This month we talked to experts about {topic}.",
                  "Sponsored: try our partner's app free for 30 days.", "See all deals in the app.",
                  "We shipped {number} improvements this month.", "Click here to view this email in your browser."],
    },
    "de": {
        "subjects": ["{publication}: Neuigkeiten zu {topic}", "Nur heute: {percent}% Rabatt", "Unser Newsletter für {day}",
                     "Neue Produkte für Sie ausgewählt", "Einladung zum Webinar", "Die besten Angebote der Woche"],
        "lines": ["Willkommen zur neuen Ausgabe.", "Jetzt entdecken und sparen.", "Gutscheincode an der Kasse eingeben.",
                  "Sie erhalten diese E-Mail, weil Sie sich für unseren Newsletter angemeldet haben.",
                  "Hier abmelden.", "Im Browser ansehen.", "Das Angebot gilt bis {day}."],
    },
    "fr": {
        "subjects": ["{publication} : le meilleur de {topic}", "Jusqu'à {percent}% de réduction", "Notre lettre de la semaine",
                     "Nouveautés de la saison", "Invitation à notre webinaire", "Les bons plans du week-end"],
        "lines": ["Bienvenue dans la nouvelle édition.", "Découvrez nos offres dès maintenant.", "Code promo valable jusqu'à {day}.",
                  "Vous recevez cet e-mail car vous êtes inscrit à notre lettre d'information.", "Se désinscrire.",
                  "Voir la version en ligne."],
    },
    "hu": {
        "subjects": ["{publication}: a hét legjobb cikkei", "Akár {percent}% kedvezmény", "Heti ajánlataink",
                     "Újdonságok a kínálatunkban", "Meghívó webináriumra"],
        "lines": ["Üdvözöljük heti hírlevelünkben.", "Fedezze fel ajánlatainkat.", "A kupon {day}-ig érvényes.",
                  "Ezt a levelet azért kapja, mert feliratkozott hírlevelünkre.", "Leiratkozás.", "Megtekintés böngészőben."],
    },
    "et": {
        "subjects": ["{publication}: nädala parimad lood", "Kuni {percent}% soodsamalt", "Meie uudiskiri",
                     "Uued tooted teie jaoks", "Kutse veebiseminarile", "Kasvata oma sissetulekut"],
        "lines": ["Tere tulemast meie uudiskirja uude numbrisse.", "Vaata pakkumisi meie e-poes.", "Pakkumine kehtib kuni {day}.",
                  "Saate seda kirja, sest liitusite meie uudiskirjaga.", "Loobu uudiskirjast.", "Vaata brauseris."],
    },
    "es": {
        "subjects": ["{publication}: lo mejor de {topic}", "Hasta {percent}% de descuento", "Nuestro boletín semanal",
                     "Novedades de temporada", "Te invitamos a nuestro webinar"],
        "lines": ["Bienvenido a la nueva edición.", "Descubre nuestras ofertas.", "Oferta válida hasta el {day}.",
                  "Recibes este correo porque te suscribiste a nuestro boletín.", "Darse de baja.", "Ver en el navegador."],
    },
}

# ---------------------------------------------------------------- people
PEOPLE = {
    "en": {
        "subjects": ["Dinner on {day}?", "Re: the photos", "Quick question", "Re: {project} plans", "Hi!",
                     "Trip to {city}", "Can you call me?", "Re: weekend", "Thanks for yesterday", "Notes from our chat",
                     "Re: Re: budget draft", "Coffee next week?", "Happy birthday!", "Moving help", "About the kids' party",
                     "Draft for your review", "Re: question about the report", ""],
        "lines": ["Hi {first},", "Hey, how are you doing?", "Are you free on {day} evening?",
                  "I was thinking we could meet at {time} near the station.", "Let me know what you think.",
                  "I attached the photos from the trip to {city}.", "Thanks again for your help yesterday!",
                  "Could you send me the file when you get a chance?", "Mom says hi.",
                  "I'll bring the cake, you bring the drinks?", "Sorry for the late reply, busy week.",
                  "I read your draft and left a few comments.", "Can we move our call to {time}?",
                  "The kids loved it, we should do it again.", "See you soon,", "Cheers,", "Best, {first}",
                  "Talk later!", "I think the second option works better for me.",
                  "Do you still have my book? No rush.", "Let's catch up over coffee."],
    },
    "de": {
        "subjects": ["Abendessen am {day}?", "Kurze Frage", "Re: Urlaub in {city}", "Danke für gestern", "Hallo!"],
        "lines": ["Hallo {first},", "wie geht es dir?", "Hast du am {day} Zeit?", "Lass uns um {time} treffen.",
                  "Ich schicke dir die Fotos.", "Danke nochmal für deine Hilfe!", "Liebe Grüße", "Bis bald,"],
    },
    "fr": {
        "subjects": ["Dîner {day} ?", "Petite question", "Re : vacances à {city}", "Merci pour hier", "Coucou !"],
        "lines": ["Salut {first},", "comment ça va ?", "Tu es libre {day} soir ?", "On se retrouve à {time} ?",
                  "Je t'envoie les photos.", "Merci encore pour ton aide !", "Bises,", "À bientôt,"],
    },
    "hu": {
        "subjects": ["Vacsora {day}?", "Gyors kérdés", "Re: nyaralás", "Köszi a tegnapit", "Szia!"],
        "lines": ["Szia {first},", "hogy vagy?", "Ráérsz {day} este?", "Találkozzunk {time}-kor.",
                  "Küldöm a képeket.", "Köszönöm a segítséget!", "Üdv,", "Puszi,"],
    },
    "et": {
        "subjects": ["Õhtusöök {day}?", "Kiire küsimus", "Re: puhkus", "Aitäh eilse eest", "Tere!"],
        "lines": ["Tere {first},", "kuidas läheb?", "Kas sul on {day} õhtul aega?", "Saame kokku kell {time}.",
                  "Saadan sulle pildid.", "Aitäh abi eest!", "Parimat,", "Kohtumiseni,"],
    },
    "es": {
        "subjects": ["¿Cena el {day}?", "Pregunta rápida", "Re: viaje a {city}", "Gracias por ayer", "¡Hola!"],
        "lines": ["Hola {first},", "¿qué tal?", "¿Estás libre el {day}?", "Nos vemos a las {time}.",
                  "Te mando las fotos.", "¡Gracias por tu ayuda!", "Un abrazo,", "Hasta pronto,"],
    },
}

# ---------------------------------------------------------------- transactions
TRANS = {
    "en": {
        "subjects": ["Your order {order} has been confirmed", "Receipt for your payment", "Your invoice {order}",
                     "Your order has shipped", "Booking confirmation {order}", "Payment received - thank you",
                     "Your {brand} receipt", "Payment failed for your subscription", "Your ride on {day}",
                     "Refund processed for order {order}", "Your statement is ready", "Ticket confirmation: {city}",
                     "Order {order}: out for delivery", "Subscription renewed", "Your transfer of {amount} {currency} was sent",
                     "Reservation confirmed for {day}"],
        "lines": ["Thank you for your order!", "Order number: {order}", "Total: {amount} {currency}",
                  "Your card ending in {number}{number} was charged {amount} {currency}.",
                  "Your package is on its way and will arrive on {day}.", "Track your shipment here.",
                  "Items: {item}", "Billing address: {city}", "Payment method: Visa", "VAT included.",
                  "Your booking for {day} at {time} is confirmed.", "Please find your invoice attached.",
                  "We were unable to charge your card. Please update your payment details.",
                  "The refund of {amount} {currency} will appear on your statement in 5-10 days.",
                  "Your subscription has been renewed until {date}.", "Download your receipt as PDF.",
                  "Trip total {amount} {currency}, paid with card.", "Seat {number}A, departure {time}.",
                  "Questions about your order? Contact our support.", "Amount due: {amount} {currency} by {date}."],
    },
    "de": {
        "subjects": ["Bestellbestätigung {order}", "Ihre Rechnung {order}", "Ihre Bestellung wurde versandt",
                     "Zahlungseingang bestätigt", "Buchungsbestätigung", "Zahlung fehlgeschlagen"],
        "lines": ["Vielen Dank für Ihre Bestellung!", "Bestellnummer: {order}", "Gesamtbetrag: {amount} {currency}",
                  "Ihr Paket ist unterwegs.", "Die Rechnung finden Sie im Anhang.", "inkl. MwSt.",
                  "Bitte aktualisieren Sie Ihre Zahlungsdaten."],
    },
    "fr": {
        "subjects": ["Confirmation de commande {order}", "Votre facture {order}", "Votre commande a été expédiée",
                     "Reçu de paiement", "Confirmation de réservation", "Échec du paiement"],
        "lines": ["Merci pour votre commande !", "Numéro de commande : {order}", "Montant total : {amount} {currency}",
                  "Votre colis est en route.", "Vous trouverez votre facture en pièce jointe.", "TVA incluse."],
    },
    "hu": {
        "subjects": ["Rendelés visszaigazolása {order}", "Számla {order}", "Csomagja úton van",
                     "Sikeres fizetés", "Foglalás visszaigazolása"],
        "lines": ["Köszönjük a rendelését!", "Rendelésszám: {order}", "Végösszeg: {amount} Ft",
                  "Csomagját átadtuk a futárnak.", "A számlát csatoltuk.", "Az összeg tartalmazza az ÁFA-t."],
    },
    "et": {
        "subjects": ["Tellimuse kinnitus {order}", "Arve {order}", "Tellimus on saadetud", "Makse on vastu võetud",
                     "Broneeringu kinnitus", "Viga maksmisel"],
        "lines": ["Täname tellimuse eest!", "Tellimuse number: {order}", "Kokku: {amount} €", "Teie pakk on teel.",
                  "Arve on lisatud manusena.", "Hind sisaldab käibemaksu."],
    },
    "es": {
        "subjects": ["Confirmación de pedido {order}", "Tu factura {order}", "Tu pedido ha sido enviado",
                     "Recibo de pago", "Confirmación de reserva"],
        "lines": ["¡Gracias por tu compra!", "Número de pedido: {order}", "Total: {amount} €", "Tu paquete está en camino.",
                  "Adjuntamos tu factura.", "IVA incluido."],
    },
}

# Headlines that editorial letters list; several make one letter.
HEADLINES = {
    "en": ["Why {topic} is changing faster than expected", "A visit to the oldest bakery in {city}", "Interview: {first} {last} on {topic}",
           "Five charts that explain {topic}", "How {city} plans to fix its housing shortage", "What the new rules mean for your savings",
           "The quiet comeback of night trains", "Opinion: we need to talk about {topic}", "Recipe of the week: spring risotto",
           "Review: the best podcasts about {topic}", "Inside the race to build cheaper batteries", "Letters from readers"],
    "de": ["Warum sich {topic} schneller verändert als gedacht", "Zu Besuch in der ältesten Bäckerei von {city}", "Interview: {first} {last} über {topic}",
           "Fünf Grafiken, die {topic} erklären", "Wie {city} die Wohnungsnot lindern will", "Was die neuen Regeln für Ihr Erspartes bedeuten",
           "Die Rückkehr der Nachtzüge", "Kommentar: Wir müssen über {topic} reden", "Rezept der Woche: Frühlingsrisotto", "Leserbriefe"],
    "fr": ["Pourquoi {topic} change plus vite que prévu", "Visite de la plus vieille boulangerie de {city}", "Entretien : {first} {last} sur {topic}",
           "Cinq graphiques pour comprendre {topic}", "Comment {city} veut résoudre la crise du logement", "Ce que les nouvelles règles changent pour votre épargne",
           "Le grand retour des trains de nuit", "Tribune : il faut parler de {topic}", "La recette de la semaine : risotto de printemps", "Le courrier des lecteurs"],
    "hu": ["Miért változik gyorsabban a(z) {topic}, mint gondoltuk", "Látogatás {city} legrégebbi pékségében", "Interjú {last} {first}-vel: {topic}",
           "Öt grafikon, amely megmagyarázza: {topic}", "Hogyan enyhítené {city} a lakáshiányt", "Mit jelentenek az új szabályok a megtakarításainkra",
           "Visszatérnek az éjszakai vonatok", "Vélemény: beszélnünk kell erről: {topic}", "A hét receptje: tavaszi rizottó", "Olvasói levelek"],
    "et": ["Miks {topic} muutub oodatust kiiremini", "Külaskäik linna {city} vanimasse pagaritöökotta", "Intervjuu: {first} {last} teemal {topic}",
           "Viis graafikut, mis selgitavad teemat {topic}", "Kuidas {city} plaanib lahendada eluasemepuudust", "Mida uued reeglid tähendavad teie säästudele",
           "Öörongide vaikne tagasitulek", "Arvamus: peame rääkima teemal {topic}", "Nädala retsept: kevadine risoto", "Lugejate kirjad"],
    "es": ["Por qué {topic} cambia más rápido de lo previsto", "Visita a la panadería más antigua de {city}", "Entrevista: {first} {last} sobre {topic}",
           "Cinco gráficos que explican {topic}", "Cómo quiere {city} resolver la falta de vivienda", "Qué suponen las nuevas normas para tus ahorros",
           "El regreso de los trenes nocturnos", "Opinión: tenemos que hablar de {topic}", "La receta de la semana: risotto de primavera", "Cartas de los lectores"],
}

# Curated letters: tips, picks, job offers, events and product news.
CURATED = {
    "en": {"subjects": ["{number} tips for better {topic}", "Picked for you: this week's best finds", "New jobs matching your profile",
                        "Events in {city} this month", "What's new at {publication}", "Projects we love", "Your guide to {topic}",
                        "Ideas for the weekend"],
           "lines": ["Here are {number} simple ideas to try this week.", "We picked these for you based on what you liked.",
                     "{number} new positions match your search: designer in {city}, backend developer, data analyst.",
                     "Concerts, markets and workshops happening in {city}.", "This month we launched a new look and faster search.",
                     "Our favourite projects this week include a solar oven and a wooden synthesizer.", "Tip: start small and stay consistent.",
                     "See all picks", "Browse the full list on our website.", "Happy reading!"]},
    "de": {"subjects": ["{number} Tipps rund um {topic}", "Für Sie ausgewählt: die Fundstücke der Woche", "Neue Jobs passend zu Ihrem Profil",
                        "Veranstaltungen in {city} diesen Monat", "Neu bei {publication}", "Ideen fürs Wochenende"],
           "lines": ["Hier sind {number} einfache Ideen für diese Woche.", "Diese Empfehlungen passen zu dem, was Ihnen gefallen hat.",
                     "{number} neue Stellen passen zu Ihrer Suche: Designer in {city}, Backend-Entwickler, Datenanalyst.",
                     "Konzerte, Märkte und Workshops in {city}.", "Diesen Monat gibt es ein neues Design und eine schnellere Suche.",
                     "Alle Empfehlungen ansehen", "Viel Spaß beim Stöbern!"]},
    "fr": {"subjects": ["{number} conseils pour {topic}", "Sélectionné pour vous : les trouvailles de la semaine", "Nouvelles offres d'emploi pour vous",
                        "Sorties à {city} ce mois-ci", "Du nouveau chez {publication}", "Idées pour le week-end"],
           "lines": ["Voici {number} idées simples à essayer cette semaine.", "Nous avons choisi ces articles selon vos goûts.",
                     "{number} nouvelles offres correspondent à votre recherche : designer à {city}, développeur backend, data analyst.",
                     "Concerts, marchés et ateliers à {city}.", "Ce mois-ci : un nouveau design et une recherche plus rapide.",
                     "Voir toute la sélection", "Bonne lecture !"]},
    "hu": {"subjects": ["{number} tipp a témában: {topic}", "Önnek válogattuk: a hét legjobb találatai", "Új állásajánlatok az Ön profiljához",
                        "Programok {city} városában ebben a hónapban", "Újdonságok a(z) {publication} oldalán", "Hétvégi ötletek"],
           "lines": ["Íme {number} egyszerű ötlet erre a hétre.", "Ezeket az alapján válogattuk, ami tetszett Önnek.",
                     "{number} új állás felel meg a keresésének: designer, backend fejlesztő, adatelemző.",
                     "Koncertek, vásárok és workshopok {city} városában.", "Ebben a hónapban új külsőt és gyorsabb keresést kaptunk.",
                     "Összes ajánlat", "Jó olvasást!"]},
    "et": {"subjects": ["{number} nõuannet teemal {topic}", "Teile valitud: nädala leiud", "Uued tööpakkumised teie profiilile",
                        "Sündmused linnas {city} sel kuul", "Mis on uut: {publication}", "Ideid nädalavahetuseks"],
           "lines": ["Siin on {number} lihtsat ideed sellele nädalale.", "Valisime need selle põhjal, mis teile meeldis.",
                     "{number} uut töökohta vastab teie otsingule: disainer, backend-arendaja, andmeanalüütik.",
                     "Kontserdid, laadad ja töötoad linnas {city}.", "Sel kuul saime uue kujunduse ja kiirema otsingu.",
                     "Vaata kõiki soovitusi", "Head lugemist!"]},
    "es": {"subjects": ["{number} consejos sobre {topic}", "Elegido para ti: los hallazgos de la semana", "Nuevas ofertas de empleo para ti",
                        "Planes en {city} este mes", "Novedades en {publication}", "Ideas para el fin de semana"],
           "lines": ["Aquí tienes {number} ideas sencillas para esta semana.", "Los hemos elegido según lo que te gustó.",
                     "{number} nuevas ofertas encajan con tu búsqueda: diseñador, desarrollador backend, analista de datos.",
                     "Conciertos, mercadillos y talleres en {city}.", "Este mes estrenamos diseño y una búsqueda más rápida.",
                     "Ver toda la selección", "¡Feliz lectura!"]},
}

# Orders, bookings and purchases confirmed by shops, airlines and marketplaces.
BOOKINGS = {
    "en": {"subjects": ["Booking confirmed: {city}", "Your order is on its way", "Your purchase is confirmed", "Your tickets for {day}",
                        "Reservation {order}", "Your flight booking {code}"],
           "lines": ["Booking reference {code}.", "Your order {order} has left our warehouse and is on its way to you.",
                     "Your payment of {amount} {currency} was accepted.", "Flight to {city}, departure {time}. Total paid {amount} {currency}.",
                     "2 tickets, row {number}. Total {amount} {currency}.", "Items: {item}.", "Check-in from 15:00, 2 nights, {amount} {currency}."]},
    "de": {"subjects": ["Buchung bestätigt: {city}", "Deine Bestellung ist unterwegs", "Ihr Kauf ist bestätigt", "Ihre Tickets für {day}",
                        "Reservierung {order}"],
           "lines": ["Buchungsnummer {code}.", "Deine Bestellung {order} hat unser Lager verlassen.", "Ihre Zahlung über {amount} {currency} wurde angenommen.",
                     "Flug nach {city}, Abflug {time}. Gesamtpreis {amount} {currency}.", "2 Tickets, Reihe {number}. Gesamt {amount} {currency}.",
                     "Artikel: {item}."]},
    "fr": {"subjects": ["Réservation confirmée : {city}", "Votre commande est en route", "Votre achat est confirmé", "Vos billets pour {day}",
                        "Réservation {order}"],
           "lines": ["Référence de réservation {code}.", "Votre commande {order} a quitté notre entrepôt.", "Votre paiement de {amount} {currency} a été accepté.",
                     "Vol pour {city}, départ {time}. Total payé {amount} {currency}.", "2 billets, rang {number}. Total {amount} {currency}.",
                     "Articles : {item}."]},
    "hu": {"subjects": ["Foglalás visszaigazolva: {city}", "Rendelése úton van", "Vásárlását visszaigazoltuk", "Jegyei {day}",
                        "Foglalás {order}"],
           "lines": ["Foglalási kód: {code}.", "{order} számú rendelése elhagyta raktárunkat.", "{amount} {currency} összegű fizetését elfogadtuk.",
                     "Járat: {city}, indulás {time}. Fizetett összeg: {amount} {currency}.", "2 jegy, {number}. sor. Összesen {amount} {currency}.",
                     "Termékek: {item}."]},
    "et": {"subjects": ["Broneering kinnitatud: {city}", "Teie tellimus on teel", "Teie ost on kinnitatud", "Teie piletid {day}",
                        "Broneering {order}"],
           "lines": ["Broneeringu kood {code}.", "Teie tellimus {order} on laost teele saadetud.", "Teie makse {amount} {currency} on vastu võetud.",
                     "Lend sihtkohta {city}, väljumine {time}. Kokku makstud {amount} {currency}.", "2 piletit, rida {number}. Kokku {amount} {currency}.",
                     "Tooted: {item}."]},
    "es": {"subjects": ["Reserva confirmada: {city}", "Tu pedido está en camino", "Tu compra está confirmada", "Tus entradas para {day}",
                        "Reserva {order}"],
           "lines": ["Localizador {code}.", "Tu pedido {order} ha salido de nuestro almacén.", "Tu pago de {amount} {currency} ha sido aceptado.",
                     "Vuelo a {city}, salida {time}. Total pagado {amount} {currency}.", "2 entradas, fila {number}. Total {amount} {currency}.",
                     "Artículos: {item}."]},
}

# More of what people write to each other, known or not.
PEOPLE_MORE = {
    "en": ["I hope you're well.", "Sorry to bother you,", "I was wondering if you could help me with something.", "It was so good to see you last week.",
           "My sister told me you might know.", "Could I borrow your ladder on Saturday? Ours broke.",
           "Do you know a good plumber? You mentioned one at the party.", "Would you mind if I used your photo for our club's page?",
           "I'm new in the building and had a question about the bins.", "Let me know if that works for you.", "Speak soon,", "All the best, {first}",
           "Kind regards, {first} {last}", "No worries if not!", "I'll call you tonight."],
    "de": ["Ich hoffe, es geht dir gut.", "Entschuldigen Sie die Störung,", "Könnten Sie mir vielleicht weiterhelfen?", "Schön, dass wir uns letzte Woche gesehen haben.",
           "Könnte ich mir am Samstag Ihre Leiter ausleihen?", "Kennen Sie einen guten Klempner? Sie hatten einmal einen erwähnt.",
           "Sag Bescheid, ob das passt.", "Bis bald, {first}", "Viele Grüße, {first} {last}", "Ich ruf dich heute Abend an."],
    "fr": ["J'espère que tu vas bien.", "Désolée de vous déranger,", "Pourriez-vous m'aider ?", "C'était super de te voir la semaine dernière.",
           "Pourrais-je emprunter votre échelle samedi ?", "Connaissez-vous un bon plombier ? Vous en aviez parlé à la fête.",
           "Dis-moi si ça te va.", "À très vite, {first}", "Bien à vous, {first} {last}", "Je t'appelle ce soir."],
    "hu": ["Remélem, jól vagy.", "Elnézést a zavarásért,", "Tudna nekem segíteni?", "Nagyon jó volt látni a múlt héten.",
           "Kölcsönkérhetném szombaton a létráját?", "Tud ajánlani egy jó vízszerelőt? A bulin említett egyet.",
           "Szólj, ha jó így.", "Hamarosan beszélünk, {first}", "Üdvözlettel: {last} {first}", "Este felhívlak."],
    "et": ["Loodan, et sul läheb hästi.", "Vabandust tülitamast,", "Kas saaksite mind aidata?", "Oli nii tore sind eelmisel nädalal näha.",
           "Kas saaksin laupäeval teie redelit laenata?", "Kas teate mõnda head torumeest? Te mainisite üht peol.",
           "Anna teada, kas sobib.", "Kuulmiseni, {first}", "Parimate soovidega, {first} {last}", "Helistan sulle õhtul."],
    "es": ["Espero que estés bien.", "Perdona que te moleste,", "¿Podrías ayudarme con una cosa?", "Me encantó verte la semana pasada.",
           "¿Me podrías prestar la escalera el sábado?", "¿Conoces a un buen fontanero? Mencionaste uno en la fiesta.",
           "Dime si te va bien.", "Hablamos pronto, {first}", "Un saludo, {first} {last}", "Te llamo esta noche."],
}

# Editorial letters: briefings, essays and digests, often sent without list headers.
EDITORIAL = {
    "en": {"subjects": ["Morning briefing: what matters today", "The week in {topic}", "{publication}: three stories worth your time",
                        "Weekend reading", "Issue #{number}: notes on {topic}", "What we learned this month", "Your evening roundup",
                        "Ideas: {topic}, cities and a long read", "From the editor"],
           "lines": ["Good morning. Here is what you need to know today.", "Today: a long read on {topic}, an interview and our picks.",
                     "Our reporters in {city} followed the story all week.", "This week's essay asks what {topic} will look like in ten years.",
                     "Also in this issue: three books, a podcast and a chart.", "Thanks for reading. See you next week.",
                     "If you enjoy this letter, forward it to a friend.", "Read the full story on our website.",
                     "Support independent journalism by becoming a member.", "{first} {last}, editor"]},
    "de": {"subjects": ["Der Morgen: was heute wichtig ist", "Die Woche in {topic}", "{publication}: drei Texte für Ihr Wochenende",
                        "Lesestoff für das Wochenende", "Ausgabe {number}: Gedanken zu {topic}", "Der Abend-Überblick"],
           "lines": ["Guten Morgen! Das müssen Sie heute wissen.", "Heute: eine lange Reportage über {topic}, ein Interview und unsere Empfehlungen.",
                     "Unsere Korrespondenten in {city} haben die Entwicklung die ganze Woche verfolgt.", "Außerdem: drei Bücher, ein Podcast und eine Grafik.",
                     "Danke fürs Lesen, bis nächste Woche.", "Den ganzen Text lesen Sie auf unserer Website.", "Ihr {first} {last}, Redaktion"]},
    "fr": {"subjects": ["La matinale : l'essentiel du jour", "La semaine {topic}", "{publication} : trois articles pour le week-end",
                        "Lectures du week-end", "Numéro {number} : réflexions sur {topic}", "Le récap du soir"],
           "lines": ["Bonjour, voici l'essentiel de l'actualité ce matin.", "Au sommaire : une grande enquête sur {topic}, un entretien et nos choix.",
                     "Nos journalistes à {city} ont suivi le dossier toute la semaine.", "Aussi dans ce numéro : trois livres, un podcast et un graphique.",
                     "Merci de votre lecture, à la semaine prochaine.", "Lire l'article complet sur notre site.", "{first} {last}, rédaction"]},
    "hu": {"subjects": ["Reggeli összefoglaló: ami ma fontos", "A hét: {topic}", "{publication}: három írás hétvégére", "Hétvégi olvasnivaló",
                        "{number}. szám: gondolatok a témáról: {topic}", "Esti összefoglaló"],
           "lines": ["Jó reggelt! Ezt érdemes ma tudni.", "Ma: hosszú riport a témáról ({topic}), egy interjú és ajánlóink.",
                     "{city}i tudósítóink egész héten követték az eseményeket.", "Ebben a számban még: három könyv, egy podcast és egy grafikon.",
                     "Köszönjük, hogy olvas minket, jövő héten jelentkezünk.", "A teljes cikket honlapunkon olvashatja.", "{last} {first}, szerkesztő"]},
    "et": {"subjects": ["Hommikune ülevaade: mis täna oluline", "Nädal: {topic}", "{publication}: kolm lugu nädalavahetuseks",
                        "Nädalavahetuse lugemine", "Number {number}: mõtteid teemal {topic}", "Õhtune kokkuvõte"],
           "lines": ["Tere hommikust! Seda on täna hea teada.", "Täna: pikk lugu teemal {topic}, intervjuu ja meie soovitused.",
                     "Meie reporterid linnas {city} jälgisid sündmusi terve nädala.", "Lisaks: kolm raamatut, taskuhääling ja graafik.",
                     "Aitäh lugemast, kohtume järgmisel nädalal.", "Kogu lugu loe meie kodulehelt.", "{first} {last}, toimetaja"]},
    "es": {"subjects": ["Lo que hay que saber hoy", "La semana en {topic}", "{publication}: tres historias para el fin de semana",
                        "Lecturas para el fin de semana", "Número {number}: notas sobre {topic}", "El resumen de la tarde"],
           "lines": ["Buenos días. Esto es lo que necesitas saber hoy.", "Hoy: un reportaje largo sobre {topic}, una entrevista y nuestras recomendaciones.",
                     "Nuestros periodistas en {city} siguieron la historia toda la semana.", "Además: tres libros, un podcast y un gráfico.",
                     "Gracias por leernos, hasta la semana que viene.", "Lee la historia completa en nuestra web.", "{first} {last}, editora"]},
}

# Transactions beyond the older pools: payments, transfers, bills, tickets and refunds with amounts.
TRANS_EXTRA = {
    "en": {"subjects": ["You paid {amount} {currency} to {other} {other_last}", "Card payment of {amount} {currency}", "Your bill for {date} is ready",
                        "Your e-ticket to {city}", "Refund of {amount} {currency} issued", "Money received from {other}",
                        "Your {brand} order is confirmed", "Thanks for your purchase"],
           "lines": ["You paid {amount} {currency} to {other} {other_last}.", "Card ending {number}: {amount} {currency} at {brand}.",
                     "Your bill of {amount} {currency} will be collected on {date}.", "Seat {number}, coach 4. Price {amount} {currency}.",
                     "We refunded {amount} {currency} to your original payment method.", "{other} sent you {amount} {currency}.",
                     "Available balance: {amount} {currency}.", "Reference {order}.", "Order {order}: {item}, {amount} {currency}.",
                     "Paid with Mastercard.", "VAT included."]},
    "de": {"subjects": ["Zahlung an {other} {other_last}", "Kartenzahlung über {amount} {currency}", "Ihre Rechnung für {date}",
                        "Ihr Online-Ticket nach {city}", "Erstattung über {amount} {currency}", "Geldeingang von {other}"],
           "lines": ["Sie haben {amount} {currency} an {other} {other_last} gesendet.", "Karte endet auf {number}: {amount} {currency} bei {brand}.",
                     "Der Rechnungsbetrag von {amount} {currency} wird am {date} abgebucht.", "Wagen 4, Platz {number}. Preis {amount} {currency}.",
                     "Wir haben {amount} {currency} erstattet.", "Verwendungszweck {order}.", "Kontostand: {amount} {currency}."]},
    "fr": {"subjects": ["Paiement à {other} {other_last}", "Paiement par carte de {amount} {currency}", "Votre facture du {date}",
                        "Votre e-billet pour {city}", "Remboursement de {amount} {currency}", "Virement reçu de {other}"],
           "lines": ["Vous avez envoyé {amount} {currency} à {other} {other_last}.", "Carte se terminant par {number} : {amount} {currency} chez {brand}.",
                     "Le montant de {amount} {currency} sera prélevé le {date}.", "Voiture 4, place {number}. Prix {amount} {currency}.",
                     "Nous avons remboursé {amount} {currency}.", "Référence {order}.", "Solde disponible : {amount} {currency}."]},
    "hu": {"subjects": ["Utalás {other_last} {other} részére", "Kártyás fizetés: {amount} {currency}", "Elkészült {date}-i számlája",
                        "E-jegye {city} felé", "Visszatérítés: {amount} {currency}", "Jóváírás érkezett"],
           "lines": ["{amount} {currency} összeget utalt {other_last} {other} részére.", "{number} végű kártya: {amount} {currency}, {brand}.",
                     "A számla összegét ({amount} {currency}) {date}-án levonjuk.", "4. kocsi, {number}. hely. Ár: {amount} {currency}.",
                     "Visszatérítettünk {amount} {currency} összeget.", "Közlemény: {order}.", "Egyenleg: {amount} {currency}."]},
    "et": {"subjects": ["Makse saajale {other} {other_last}", "Kaardimakse {amount} {currency}", "Teie arve {date}",
                        "Teie e-pilet sihtkohta {city}", "Tagasimakse {amount} {currency}", "Laekumine kontole"],
           "lines": ["Maksite {amount} {currency} saajale {other} {other_last}.", "Kaart lõpuga {number}: {amount} {currency}, {brand}.",
                     "Arve summa {amount} {currency} võetakse maha {date}.", "Vagun 4, koht {number}. Hind {amount} {currency}.",
                     "Tagastasime {amount} {currency}.", "Selgitus {order}.", "Kontojääk: {amount} {currency}."]},
    "es": {"subjects": ["Has pagado a {other} {other_last}", "Pago con tarjeta de {amount} {currency}", "Tu factura de {date}",
                        "Tu billete a {city}", "Reembolso de {amount} {currency}", "Has recibido dinero de {other}"],
           "lines": ["Has enviado {amount} {currency} a {other} {other_last}.", "Tarjeta terminada en {number}: {amount} {currency} en {brand}.",
                     "El importe de {amount} {currency} se cargará el {date}.", "Coche 4, asiento {number}. Precio {amount} {currency}.",
                     "Hemos reembolsado {amount} {currency}.", "Concepto {order}.", "Saldo disponible: {amount} {currency}."]},
}

# News items made from who did what, for the letters that list many of them.
NEWS_ACTORS = {
    "en": ["The government", "The city council", "The central bank", "Researchers in {city}", "A startup from {city}", "The national airline",
           "Teachers' unions", "The football federation", "Scientists", "The EU", "Local farmers", "The biggest bookshop chain"],
    "de": ["Die Regierung", "Der Stadtrat", "Die Zentralbank", "Forscher aus {city}", "Ein Start-up aus {city}", "Die Bahn",
           "Die Gewerkschaften", "Der Fußballbund", "Die EU", "Landwirte aus der Region"],
    "fr": ["Le gouvernement", "Le conseil municipal", "La banque centrale", "Des chercheurs de {city}", "Une start-up de {city}", "La SNCF",
           "Les syndicats d'enseignants", "La fédération de football", "L'UE", "Les agriculteurs"],
    "hu": ["A kormány", "A fővárosi közgyűlés", "A jegybank", "{city}i kutatók", "Egy {city}i startup", "A MÁV",
           "A pedagógus-szakszervezetek", "Az MLSZ", "Az EU", "A gazdák"],
    "et": ["Valitsus", "Linnavolikogu", "Keskpank", "Teadlased", "Üks idufirma", "Elron", "Õpetajate liit", "Jalgpalliliit", "EL", "Põllumehed"],
    "es": ["El Gobierno", "El ayuntamiento", "El banco central", "Investigadores de {city}", "Una startup de {city}", "Renfe",
           "Los sindicatos de docentes", "La federación de fútbol", "La UE", "Los agricultores"],
}
NEWS_PREDICATES = {
    "en": ["plans new rules for short-term rentals", "raises interest rates again", "opens a night train to {city}", "tests a four-day week",
           "bans cars from the old town", "delays the new stadium", "publishes a study on {topic}", "cuts the price of public transport",
           "warns of a dry summer", "wins the cup after extra time"],
    "de": ["plant neue Regeln für Ferienwohnungen", "erhöht erneut die Zinsen", "eröffnet einen Nachtzug nach {city}", "testet die Vier-Tage-Woche",
           "verbannt Autos aus der Altstadt", "verschiebt den Stadionbau", "veröffentlicht eine Studie zu {topic}", "senkt die Ticketpreise",
           "warnt vor einem trockenen Sommer", "gewinnt den Pokal nach Verlängerung"],
    "fr": ["prévoit de nouvelles règles pour les locations", "relève encore ses taux", "ouvre un train de nuit vers {city}", "teste la semaine de quatre jours",
           "interdit les voitures dans le centre", "repousse le nouveau stade", "publie une étude sur {topic}", "baisse le prix des transports",
           "alerte sur un été sec", "remporte la coupe après prolongation"],
    "hu": ["új szabályokat tervez a rövid távú lakáskiadásra", "ismét kamatot emel", "éjszakai vonatot indít {city} felé", "kipróbálja a négynapos munkahetet",
           "kitiltja az autókat a belvárosból", "elhalasztja a stadion építését", "tanulmányt közöl a témáról: {topic}", "csökkenti a bérletek árát",
           "száraz nyárra figyelmeztet", "hosszabbításban nyeri a kupát"],
    "et": ["plaanib lühiüürile uusi reegleid", "tõstab taas intressimäärasid", "avab öörongi linna {city}", "katsetab neljapäevast töönädalat",
           "keelab autod vanalinnas", "lükkab staadioni ehituse edasi", "avaldab uuringu teemal {topic}", "alandab ühistranspordi hindu",
           "hoiatab kuiva suve eest", "võidab karika lisaajal"],
    "es": ["prepara nuevas normas para los pisos turísticos", "vuelve a subir los tipos", "abre un tren nocturno a {city}", "prueba la semana de cuatro días",
           "prohíbe los coches en el casco antiguo", "retrasa el nuevo estadio", "publica un estudio sobre {topic}", "abarata el transporte público",
           "alerta de un verano seco", "gana la copa en la prórroga"],
}


def news_item(r, lang):
    return pick(r, ["", "", "• ", "- ", "→ ", "1. ", "▶ "]) + pick(r, NEWS_ACTORS[lang]) + " " + pick(r, NEWS_PREDICATES[lang]) + pick(r, [".", "", "."])

# Everyday prose that people write to each other, on any subject; a few sentences join a personal letter.
PROSE = {
    "en": ["We finally painted the kitchen, it took the whole weekend.", "The kids have a cold, so we stayed home this week.",
           "I started learning Portuguese, slowly but surely.", "Work has been hectic since the reorganisation.",
           "Do you remember the name of that restaurant by the river?", "I'd love your opinion on the second chapter before I send it to the publisher.",
           "We're planning a small hike in the hills next month, want to join?", "My grandmother turns ninety in June and we're organising a surprise.",
           "I've been reading about sourcing local honey for the café.", "The choir is looking for two more tenors, would you ask your brother?",
           "Our landlord finally fixed the heating.", "I'm applying for a research grant and need a letter of support.",
           "Could you look at my CV? I'm applying for the job at the museum.", "The tomatoes in the garden are going crazy this year.",
           "We adopted a rescue dog, she's called Pixel.", "I'm organising a clean-up of the beach on Saturday morning.",
           "I've got two spare tickets for the theatre on Friday.", "Have you tried the new bakery on the corner?",
           "I'm trying to find an old friend of my father's and thought you might know him.", "I teach chemistry at the local school and we're planning a visit to your lab.",
           "Our football team needs a goalkeeper for the summer league.", "I wrote a short story and would be grateful for honest feedback.",
           "The wedding is in September, save the date!", "Thanks for lending us the tent, it survived the storm."],
    "de": ["Wir haben endlich die Küche gestrichen, das hat das ganze Wochenende gedauert.", "Die Kinder sind erkältet, wir bleiben diese Woche zu Hause.",
           "Ich lerne jetzt Portugiesisch, langsam aber sicher.", "Bei der Arbeit ist seit der Umstrukturierung viel los.",
           "Weißt du noch, wie das Restaurant am Fluss hieß?", "Ich würde gern deine Meinung zum zweiten Kapitel hören.",
           "Wir planen nächsten Monat eine Wanderung, kommst du mit?", "Oma wird im Juni neunzig, wir planen eine Überraschung.",
           "Der Chor sucht noch zwei Tenöre, fragst du mal deinen Bruder?", "Unser Vermieter hat endlich die Heizung repariert.",
           "Könntest du dir meinen Lebenslauf ansehen? Ich bewerbe mich beim Museum.", "Die Tomaten im Garten wachsen dieses Jahr wie verrückt.",
           "Wir haben einen Hund aus dem Tierheim geholt, sie heißt Pixel.", "Ich habe zwei Theaterkarten für Freitag übrig.",
           "Ich unterrichte Chemie und wir würden gern Ihr Labor besuchen.", "Unsere Fußballmannschaft sucht einen Torwart für den Sommer.",
           "Die Hochzeit ist im September, merk dir das Datum!", "Danke fürs Zelt, es hat den Sturm überstanden."],
    "fr": ["On a enfin repeint la cuisine, ça nous a pris tout le week-end.", "Les enfants sont enrhumés, on reste à la maison cette semaine.",
           "J'ai commencé à apprendre le portugais, doucement.", "Au travail, c'est la course depuis la réorganisation.",
           "Tu te souviens du nom du restaurant au bord de la rivière ?", "J'aimerais ton avis sur le deuxième chapitre.",
           "On prévoit une randonnée le mois prochain, tu viens ?", "Mamie aura quatre-vingt-dix ans en juin, on prépare une surprise.",
           "La chorale cherche encore deux ténors, tu peux demander à ton frère ?", "Le propriétaire a enfin réparé le chauffage.",
           "Tu pourrais relire mon CV ? Je postule au musée.", "Les tomates du jardin poussent comme jamais cette année.",
           "On a adopté une chienne, elle s'appelle Pixel.", "J'ai deux places de théâtre en trop pour vendredi.",
           "J'enseigne la chimie au collège et nous aimerions visiter votre laboratoire.", "Notre équipe de foot cherche un gardien pour l'été.",
           "Le mariage est en septembre, note la date !", "Merci pour la tente, elle a survécu à l'orage."],
    "hu": ["Végre kifestettük a konyhát, az egész hétvége ráment.", "A gyerekek megfáztak, ezen a héten itthon maradtunk.",
           "Elkezdtem portugálul tanulni, lassan, de biztosan.", "A munkahelyen az átszervezés óta nagy a hajtás.",
           "Emlékszel, hogy hívták azt az éttermet a folyóparton?", "Kíváncsi lennék a véleményedre a második fejezetről.",
           "Jövő hónapban túrázni megyünk, jössz velünk?", "Nagymama júniusban lesz kilencven, meglepetést szervezünk.",
           "A kórus még két tenort keres, megkérdeznéd a bátyádat?", "A főbérlő végre megjavította a fűtést.",
           "Átnéznéd az önéletrajzomat? A múzeumba jelentkezem.", "Idén nagyon teremnek a paradicsomok a kertben.",
           "Örökbe fogadtunk egy kutyát, Pixelnek hívják.", "Van két fölösleges színházjegyem péntekre.",
           "Kémiát tanítok, és szeretnénk meglátogatni a laborjukat.", "A focicsapatunk kapust keres nyárra.",
           "Szeptemberben lesz az esküvő, jegyezd fel!", "Köszi a sátrat, túlélte a vihart."],
    "et": ["Värvisime lõpuks köögi ära, see võttis terve nädalavahetuse.", "Lapsed on külmetanud, jäime sel nädalal koju.",
           "Hakkasin portugali keelt õppima, aeglaselt, aga kindlalt.", "Tööl on pärast ümberkorraldusi väga kiire.",
           "Kas mäletad, mis oli selle jõeäärse restorani nimi?", "Tahaksin sinu arvamust teise peatüki kohta.",
           "Plaanime järgmisel kuul matka, kas tuled kaasa?", "Vanaema saab juunis üheksakümneseks, korraldame üllatuse.",
           "Koor otsib veel kahte tenorit, kas küsiksid oma vennalt?", "Üürileandja parandas lõpuks kütte ära.",
           "Kas vaataksid mu CV üle? Kandideerin muuseumi.", "Tomatid kasvavad aias tänavu nagu hullud.",
           "Võtsime varjupaigast koera, tema nimi on Pixel.", "Mul on reedeks kaks üleliigset teatripiletit.",
           "Õpetan koolis keemiat ja tahaksime teie laborit külastada.", "Meie jalgpallitiim otsib suveks väravavahti.",
           "Pulmad on septembris, pane kuupäev kirja!", "Aitäh telgi eest, see pidas tormile vastu."],
    "es": ["Por fin pintamos la cocina, nos llevó todo el fin de semana.", "Los niños están resfriados, esta semana nos quedamos en casa.",
           "Empecé a aprender portugués, poco a poco.", "En el trabajo hay mucho lío desde la reorganización.",
           "¿Te acuerdas del nombre del restaurante junto al río?", "Me encantaría saber tu opinión sobre el segundo capítulo.",
           "Vamos a hacer una ruta por la sierra el mes que viene, ¿te apuntas?", "La abuela cumple noventa en junio y preparamos una sorpresa.",
           "El coro busca dos tenores más, ¿le preguntas a tu hermano?", "El casero por fin arregló la calefacción.",
           "¿Podrías mirar mi currículum? Me presento al puesto del museo.", "Los tomates del huerto están creciendo muchísimo este año.",
           "Hemos adoptado una perrita, se llama Pixel.", "Me sobran dos entradas para el teatro del viernes.",
           "Doy clases de química en el instituto y nos gustaría visitar vuestro laboratorio.", "Nuestro equipo de fútbol busca portero para el verano.",
           "La boda es en septiembre, ¡apunta la fecha!", "Gracias por la tienda de campaña, aguantó la tormenta."],
}

# Polite, formal sentences of people writing to someone they do not know well; numbers as people write them.
FORMAL = {
    "en": ["I hope you don't mind me writing to you directly.", "Your name came up when I asked around in the neighbourhood.",
           "Would it be possible to meet at your convenience?", "I'd be grateful for your advice on this.", "My phone number is 07{code} if that is easier.",
           "I live at number {number}, the house with the green door.", "I could come by on {day} at {time}.", "Please let me know if this is of interest to you.",
           "I'm a student at the university and working on a small project about {topic}.", "Your talk last year stayed with me.",
           "I run a small workshop in {city} and saw your work online.", "Would you be willing to share your experience?"],
    "de": ["Entschuldigen Sie, dass ich Ihnen einfach so schreibe.", "Ihr Name fiel, als ich mich in der Nachbarschaft umgehört habe.",
           "Wäre ein kurzes Treffen bei Ihnen möglich?", "Für Ihren Rat wäre ich sehr dankbar.", "Meine Telefonnummer ist 0176 {code}.",
           "Ich wohne in Nummer {number}, im Haus mit der grünen Tür.", "Ich könnte {day} um {time} vorbeikommen.",
           "Ich studiere an der Universität und arbeite an einem kleinen Projekt über {topic}.", "Ihr Vortrag im letzten Jahr hat mich sehr beeindruckt.",
           "Wären Sie bereit, Ihre Erfahrungen zu teilen?"],
    "fr": ["Excusez-moi de vous écrire directement.", "Votre nom est revenu quand j'ai demandé dans le quartier.",
           "Serait-il possible de nous rencontrer quand cela vous arrange ?", "Je vous serais reconnaissant de vos conseils.", "Mon numéro est le 06 {code}.",
           "J'habite au numéro {number}, la maison à la porte verte.", "Je pourrais passer {day} à {time}.",
           "Je suis étudiante et je travaille sur un petit projet sur {topic}.", "Votre conférence de l'an dernier m'a marquée.",
           "Accepteriez-vous de partager votre expérience ?"],
    "hu": ["Elnézést, hogy csak így írok Önnek.", "Az Ön nevét említették, amikor a környéken érdeklődtem.",
           "Lehetne egyszer találkozni, amikor Önnek megfelel?", "Hálás lennék a tanácsáért.", "A telefonszámom 06 30 {code}.",
           "A {number}. szám alatt lakom, a zöld kapus házban.", "{day} {time}-kor át tudnék menni.",
           "Egyetemista vagyok, és egy kis projekten dolgozom erről: {topic}.", "Tavalyi előadása nagy hatással volt rám.",
           "Megosztaná velem a tapasztalatait?"],
    "et": ["Vabandage, et teile niimoodi otse kirjutan.", "Teie nimi tuli jutuks, kui naabruskonnas küsisin.",
           "Kas oleks võimalik teile sobival ajal kohtuda?", "Oleksin tänulik teie nõuande eest.", "Minu telefon on 5{code}.",
           "Elan majas number {number}, roheline uks.", "Saaksin tulla {day} kell {time}.",
           "Olen üliõpilane ja teen väikest projekti teemal {topic}.", "Teie eelmise aasta ettekanne jäi mulle meelde.",
           "Kas oleksite nõus oma kogemust jagama?"],
    "es": ["Perdone que le escriba directamente.", "Su nombre salió cuando pregunté en el barrio.",
           "¿Sería posible vernos cuando le venga bien?", "Le agradecería mucho su consejo.", "Mi teléfono es el 6{code}.",
           "Vivo en el número {number}, la casa de la puerta verde.", "Podría pasarme {day} a las {time}.",
           "Soy estudiante y estoy haciendo un pequeño proyecto sobre {topic}.", "Su charla del año pasado me marcó.",
           "¿Estaría dispuesto a compartir su experiencia?"],
}

# Mail from people who are not yet correspondents: questions, requests, found things.
STRANGERS = {
    "en": {"subjects": ["A question from a reader", "Shared garden", "Interview for a school project", "Noise on Sunday", "Hello from {city}",
                        "Could you give me some advice?", "Club question"],
           "lines": ["Hi, we haven't met, but {other} gave me your address.", "I'm writing a school project and would love to ask you a few questions.",
                     "Are you still looking after the shared garden behind the house?", "Sorry about the drilling on Sunday, we're almost done.",
                     "I read your post about {topic} and had a question.", "Could we talk for ten minutes next week?",
                     "I'm thinking of joining the cycling club, is it open to beginners?", "Thanks in advance, {first}"]},
    "de": {"subjects": ["Frage einer Leserin", "Gemeinschaftsgarten", "Interview für ein Schulprojekt", "Lärm am Sonntag", "Gruß aus {city}",
                        "Bitte um einen Rat"],
           "lines": ["Guten Tag, wir kennen uns nicht, aber {other} hat mir Ihre Adresse gegeben.", "Ich schreibe ein Schulprojekt und würde Ihnen gern ein paar Fragen stellen.",
                     "Kümmern Sie sich noch um den Gemeinschaftsgarten hinter dem Haus?", "Entschuldigen Sie das Bohren am Sonntag, wir sind fast fertig.",
                     "Ich habe Ihren Beitrag über {topic} gelesen und hätte eine Frage.", "Hätten Sie nächste Woche kurz Zeit?", "Mit freundlichen Grüßen, {first} {last}"]},
    "fr": {"subjects": ["Question d'une lectrice", "Jardin partagé", "Entretien pour un projet scolaire", "Bruit dimanche", "Bonjour de {city}",
                        "Un conseil ?"],
           "lines": ["Bonjour, nous ne nous connaissons pas, mais {other} m'a donné votre adresse.", "Je prépare un projet scolaire et j'aimerais vous poser quelques questions.",
                     "Vous occupez-vous toujours du jardin partagé derrière l'immeuble ?", "Désolé pour la perceuse dimanche, nous avons presque fini.",
                     "J'ai lu votre texte sur {topic} et j'ai une question.", "Auriez-vous un moment la semaine prochaine ?", "Cordialement, {first} {last}"]},
    "hu": {"subjects": ["Egy olvasó kérdése", "Közös kert", "Interjú iskolai projekthez", "Vasárnapi zaj", "Üdvözlet {city} városából",
                        "Tanácsot kérnék"],
           "lines": ["Jó napot! Nem ismerjük egymást, de {other} adta meg a címét.", "Iskolai projektet írok, és szeretnék feltenni néhány kérdést.",
                     "Ön gondozza még a ház mögötti közös kertet?", "Elnézést a vasárnapi fúrásért, mindjárt végzünk.",
                     "Olvastam az írását erről: {topic}, és lenne egy kérdésem.", "Lenne jövő héten pár perce?", "Köszönöm, {first}"]},
    "et": {"subjects": ["Lugeja küsimus", "Ühisaed", "Intervjuu koolitöö jaoks", "Müra pühapäeval", "Tervitused linnast {city}",
                        "Palun nõu"],
           "lines": ["Tere! Me ei tunne teineteist, aga {other} andis mulle teie aadressi.", "Kirjutan koolitööd ja tahaksin teilt paar asja küsida.",
                     "Kas te hoolitsete veel maja taga oleva ühisaia eest?", "Vabandust pühapäevase puurimise pärast, oleme peaaegu valmis.",
                     "Lugesin teie kirjutist teemal {topic} ja mul tekkis küsimus.", "Kas teil oleks järgmisel nädalal paar minutit?", "Tervitades, {first}"]},
    "es": {"subjects": ["Una pregunta de una lectora", "Huerto compartido", "Entrevista para un trabajo del colegio", "Ruido el domingo", "Saludos desde {city}",
                        "¿Me das un consejo?"],
           "lines": ["Hola, no nos conocemos, pero {other} me dio tu dirección.", "Estoy haciendo un trabajo para el colegio y me gustaría hacerte unas preguntas.",
                     "¿Sigues cuidando el huerto compartido detrás del edificio?", "Perdona por el taladro del domingo, ya casi terminamos.",
                     "Leí tu texto sobre {topic} y tengo una pregunta.", "¿Tendrías unos minutos la semana que viene?", "Gracias de antemano, {first}"]},
}

GENERIC_LOCALS = ["noreply", "no-reply", "info", "notifications", "mail", "hello", "service", "support", "team", "news", "do-not-reply"]


def fill(text, ctx):
    return text.format(**ctx)


def join_parts(r, parts, ctx):
    sep = pick(r, ["\n", "\n\n", " ", " ", "\n"])
    return sep.join(fill(p, ctx) for p in parts)


def signals(r, table):
    return [line for line, p in table if r.random() < p]


def gmail_line(r, weights):
    x = r.random()
    for line, w in weights:
        if x < w:
            return [line]
        x -= w
    return []


# Activity digests and notices of changes to a service: laid out like letters, with several items and a
# footer that says how to stop them, yet about the reader's own account.
NOTICE_KINDS["digest"] = {
    "senders": ["LinkedIn", "GitHub", "GitLab", "Jira", "Confluence", "Notion", "Trello", "Asana", "Strava", "Duolingo",
                "Google Photos", "Dropbox", "Nextdoor", "Reddit", "Discord", "Facebook", "Instagram", "YouTube", "Quora",
                "Stack Overflow", "Figma", "Miro", "Wolt", "Bolt", "Airbnb", "Garmin Connect", "Fitbit", "Goodreads"],
    "locals": ["notifications", "noreply", "no-reply", "digest", "updates", "notify", "activity", "info", "account"],
    "names": ["{service}", "{service} Notifications", "{service} Updates", "{service} Activity", "{service}"],
    "en": {"subjects": ["Your weekly activity summary", "{number} new notifications", "Here's what you missed on {service}",
                        "Your {service} recap for this week", "We're updating our Terms of Service", "Changes to our privacy policy",
                        "Your monthly storage report", "{other} and {number} others reacted to your post",
                        "Your year in review", "Important changes to your {service} plan", "You have {number} unread messages"],
           "events": ["Here is a summary of the activity on your account this week.", "You have {number} new notifications.",
                      "{other} commented on your post, and {number} people liked it.", "We're making changes to our Terms of Service, effective {date}.",
                      "Your account used {percent}% of its storage this month.", "Your price will change from {date}.",
                      "Your profile was viewed {number} times this week.", "{number} tasks assigned to you are due this week."],
           "details": ["• {other} {other_last} mentioned you in {project}", "• {number} new followers", "• {number} tasks completed",
                       "• Your post reached {big} people", "These changes apply to your account automatically.",
                       "No action is required on your part.", "You're receiving this summary because you have an account."],
           "actions": ["See all activity", "Review the changes", "Open {service}", "View your report"]},
    "de": {"subjects": ["Ihre wöchentliche Aktivitätsübersicht", "{number} neue Benachrichtigungen", "Das haben Sie auf {service} verpasst",
                        "Wir aktualisieren unsere Nutzungsbedingungen", "Änderungen unserer Datenschutzerklärung", "Ihr Monatsbericht"],
           "events": ["Hier ist eine Übersicht der Aktivitäten in Ihrem Konto in dieser Woche.", "Sie haben {number} neue Benachrichtigungen.",
                      "{other} hat Ihren Beitrag kommentiert.", "Wir ändern unsere Nutzungsbedingungen zum {date}.",
                      "Ihr Konto hat diesen Monat {percent} % des Speichers belegt."],
           "details": ["• {other} {other_last} hat Sie erwähnt", "• {number} neue Follower", "• {number} Aufgaben erledigt",
                       "Die Änderungen gelten automatisch für Ihr Konto.", "Sie müssen nichts unternehmen."],
           "actions": ["Alle Aktivitäten ansehen", "Änderungen ansehen", "Bericht öffnen"]},
    "fr": {"subjects": ["Votre résumé d'activité de la semaine", "{number} nouvelles notifications", "Ce que vous avez manqué sur {service}",
                        "Mise à jour de nos conditions d'utilisation", "Modification de notre politique de confidentialité", "Votre rapport mensuel"],
           "events": ["Voici le résumé de l'activité de votre compte cette semaine.", "Vous avez {number} nouvelles notifications.",
                      "{other} a commenté votre publication.", "Nos conditions d'utilisation changent à partir du {date}.",
                      "Votre compte utilise {percent} % de son espace de stockage."],
           "details": ["• {other} {other_last} vous a mentionné", "• {number} nouveaux abonnés", "• {number} tâches terminées",
                       "Ces changements s'appliquent automatiquement à votre compte.", "Vous n'avez rien à faire."],
           "actions": ["Voir toute l'activité", "Consulter les changements", "Ouvrir le rapport"]},
    "hu": {"subjects": ["Heti tevékenységi összefoglaló", "{number} új értesítés", "Ezeket hagyta ki a {service} oldalon",
                        "Frissítjük felhasználási feltételeinket", "Változik adatvédelmi tájékoztatónk", "Havi jelentése"],
           "events": ["Íme fiókja heti tevékenységének összefoglalója.", "{number} új értesítése van.",
                      "{other} hozzászólt a bejegyzéséhez.", "Felhasználási feltételeink {date}-tól változnak.",
                      "Fiókja a tárhely {percent}%-át használja."],
           "details": ["• {other_last} {other} megemlítette Önt", "• {number} új követő", "• {number} elvégzett feladat",
                       "A változások automatikusan érvényesek fiókjára.", "Önnek nincs teendője."],
           "actions": ["Összes tevékenység", "Változások megtekintése", "Jelentés megnyitása"]},
    "et": {"subjects": ["Teie nädala tegevuste kokkuvõte", "{number} uut teavitust", "Mis teil {service}-is kahe silma vahele jäi",
                        "Uuendame kasutustingimusi", "Muudatused meie privaatsuspoliitikas", "Teie kuuaruanne"],
           "events": ["Siin on teie konto selle nädala tegevuste kokkuvõte.", "Teil on {number} uut teavitust.",
                      "{other} kommenteeris teie postitust.", "Meie kasutustingimused muutuvad alates {date}.",
                      "Teie konto kasutab {percent}% salvestusruumist."],
           "details": ["• {other} {other_last} mainis teid", "• {number} uut jälgijat", "• {number} tehtud ülesannet",
                       "Muudatused kehtivad teie kontole automaatselt.", "Teil ei ole vaja midagi teha."],
           "actions": ["Vaata kõiki tegevusi", "Vaata muudatusi", "Ava aruanne"]},
    "es": {"subjects": ["Tu resumen semanal de actividad", "{number} notificaciones nuevas", "Lo que te has perdido en {service}",
                        "Actualizamos nuestras condiciones de uso", "Cambios en nuestra política de privacidad", "Tu informe mensual"],
           "events": ["Este es el resumen de la actividad de tu cuenta esta semana.", "Tienes {number} notificaciones nuevas.",
                      "{other} ha comentado tu publicación.", "Nuestras condiciones de uso cambian a partir del {date}.",
                      "Tu cuenta usa el {percent} % de su almacenamiento."],
           "details": ["• {other} {other_last} te ha mencionado", "• {number} seguidores nuevos", "• {number} tareas completadas",
                       "Los cambios se aplican automáticamente a tu cuenta.", "No tienes que hacer nada."],
           "actions": ["Ver toda la actividad", "Revisar los cambios", "Abrir el informe"]},
}
NOTICE_KIND_NAMES = sorted(NOTICE_KINDS)

# How a notice says it can be switched off: the same words a letter's footer uses.
NOTICE_UNSUBSCRIBE = {
    "en": ["Unsubscribe from these notifications.", "To stop receiving these emails, unsubscribe or change your notification settings.",
           "Don't want these summaries? Unsubscribe.", "Manage email preferences | Unsubscribe"],
    "de": ["Von diesen Benachrichtigungen abmelden.", "Keine solchen E-Mails mehr? Hier abbestellen (unsubscribe).",
           "E-Mail-Einstellungen verwalten | Abmelden"],
    "fr": ["Se désabonner de ces notifications.", "Pour ne plus recevoir ces e-mails, désabonnez-vous (unsubscribe).",
           "Gérer mes préférences | Se désinscrire"],
    "hu": ["Leiratkozás ezekről az értesítésekről.", "Ha nem szeretne ilyen e-maileket kapni, iratkozzon le (unsubscribe).",
           "E-mail-beállítások | Leiratkozás"],
    "et": ["Loobu nendest teavitustest.", "Kui te ei soovi neid kirju saada, loobuge tellimusest (unsubscribe).",
           "Halda e-posti eelistusi | Loobu"],
    "es": ["Darse de baja de estas notificaciones.", "Para dejar de recibir estos correos, date de baja (unsubscribe).",
           "Gestionar preferencias | Darse de baja"],
}

# Money moving on the reader's own account, bills due and orders sent: what banks, utilities and shops write
# without the words of an order confirmation, often in the same layout as their notices.
TRANS_NOTICES = {
    "senders": ["Swedbank", "SEB", "LHV", "OTP Bank", "K&H Bank", "Erste", "Sparkasse", "Commerzbank", "ING", "BNP Paribas",
                "Crédit Agricole", "Société Générale", "BBVA", "Santander", "CaixaBank", "Barclays", "HSBC", "Monzo", "Revolut",
                "N26", "Wise", "PayPal", "Klarna", "American Express", "Vodafone", "Telia", "Orange", "Elisa", "Telekom", "Eesti Energia",
                "E.ON", "EDF", "Iberdrola", "MVM", "Engie", "Allianz", "AXA", "If Kindlustus", "Netflix", "Spotify", "Apple", "Google Play"],
    "locals": ["noreply", "no-reply", "alerts", "notifications", "billing", "statements", "info", "service", "konto", "ertesites",
               "teavitus", "avis", "avisos", "payments", "account"],
    "en": {"subjects": ["A payment of {amount} {currency} left your account", "Direct debit of {amount} {currency} collected",
                        "Your {brand} bill is due on {date}", "Your monthly statement is available", "Card transaction: {amount} {currency}",
                        "Incoming transfer: {amount} {currency}", "Your order is on its way", "Your subscription payment was successful",
                        "Your premium has been collected", "Payment reminder: {amount} {currency} due", "Your order {order} has been dispatched"],
           "lines": ["{amount} {currency} was debited from your account ending {number}.", "Payee: {brand}. Reference: {order}.",
                     "Your bill of {amount} {currency} is due on {date}.", "We collected {amount} {currency} by direct debit on {date}.",
                     "Your statement for {date} is now available in online banking.", "You received {amount} {currency} from {other} {other_last}.",
                     "Tracking number: {ref}.", "Estimated delivery: {day}.", "Amount: {amount} {currency}. Date: {date}.",
                     "Your plan renews automatically on {date}.", "Balance after transaction: {amount} {currency}.",
                     "If you don't recognise this payment, contact us."]},
    "de": {"subjects": ["Abbuchung von {amount} {currency}", "Lastschrift über {amount} {currency} eingezogen", "Ihre {brand}-Rechnung ist fällig",
                        "Ihr Kontoauszug ist verfügbar", "Kartenumsatz: {amount} {currency}", "Gutschrift: {amount} {currency}",
                        "Ihre Sendung ist unterwegs", "Zahlungserinnerung: {amount} {currency} fällig"],
           "lines": ["{amount} {currency} wurden von Ihrem Konto mit Endung {number} abgebucht.", "Empfänger: {brand}. Verwendungszweck: {order}.",
                     "Ihre Rechnung über {amount} {currency} ist am {date} fällig.", "Wir haben am {date} {amount} {currency} per Lastschrift eingezogen.",
                     "Ihr Kontoauszug für {date} steht im Online-Banking bereit.", "Sendungsnummer: {ref}.", "Voraussichtliche Zustellung: {day}.",
                     "Betrag: {amount} {currency}. Datum: {date}.", "Kontostand nach Buchung: {amount} {currency}."]},
    "fr": {"subjects": ["Débit de {amount} {currency} sur votre compte", "Prélèvement de {amount} {currency} effectué", "Votre facture {brand} arrive à échéance",
                        "Votre relevé de compte est disponible", "Opération carte : {amount} {currency}", "Virement reçu : {amount} {currency}",
                        "Votre commande est en route", "Rappel de paiement : {amount} {currency}"],
           "lines": ["{amount} {currency} ont été débités de votre compte se terminant par {number}.", "Bénéficiaire : {brand}. Référence : {order}.",
                     "Votre facture de {amount} {currency} est à régler avant le {date}.", "Nous avons prélevé {amount} {currency} le {date}.",
                     "Votre relevé du {date} est disponible dans votre espace client.", "Numéro de suivi : {ref}.", "Livraison estimée : {day}.",
                     "Montant : {amount} {currency}. Date : {date}.", "Solde après opération : {amount} {currency}."]},
    "hu": {"subjects": ["Terhelés: {amount} {currency}", "Csoportos beszedés: {amount} {currency}", "{brand} számlája esedékes",
                        "Elkészült számlakivonata", "Kártyás tranzakció: {amount} {currency}", "Jóváírás: {amount} {currency}",
                        "Rendelését feladtuk", "Fizetési emlékeztető: {amount} {currency}"],
           "lines": ["{number} végű számláját {amount} {currency} összeggel terheltük.", "Kedvezményezett: {brand}. Közlemény: {order}.",
                     "{amount} {currency} összegű számlája {date}-án esedékes.", "{date}-án {amount} {currency} összeget szedtünk be.",
                     "{date}-i kivonata elérhető a netbankban.", "Csomagszám: {ref}.", "Várható kézbesítés: {day}.",
                     "Összeg: {amount} {currency}. Dátum: {date}.", "Egyenleg a tranzakció után: {amount} {currency}."]},
    "et": {"subjects": ["Teie kontolt debiteeriti {amount} {currency}", "E-arve püsimakse {amount} {currency} tasutud", "{brand} arve maksetähtaeg",
                        "Teie konto väljavõte on saadaval", "Kaarditehing: {amount} {currency}", "Laekumine: {amount} {currency}",
                        "Teie tellimus on teel", "Makse meeldetuletus: {amount} {currency}"],
           "lines": ["Teie kontolt lõpuga {number} debiteeriti {amount} {currency}.", "Saaja: {brand}. Selgitus: {order}.",
                     "Teie arve summas {amount} {currency} tuleb tasuda {date}.", "Püsimakse {amount} {currency} tasuti {date}.",
                     "Konto väljavõte {date} on internetipangas saadaval.", "Saadetise kood: {ref}.", "Eeldatav kohaletoimetamine: {day}.",
                     "Summa: {amount} {currency}. Kuupäev: {date}.", "Kontojääk pärast tehingut: {amount} {currency}."]},
    "es": {"subjects": ["Cargo de {amount} {currency} en tu cuenta", "Recibo domiciliado de {amount} {currency}", "Tu factura de {brand} vence pronto",
                        "Tu extracto mensual está disponible", "Operación con tarjeta: {amount} {currency}", "Transferencia recibida: {amount} {currency}",
                        "Tu pedido está en camino", "Recordatorio de pago: {amount} {currency}"],
           "lines": ["Se han cargado {amount} {currency} en tu cuenta terminada en {number}.", "Beneficiario: {brand}. Concepto: {order}.",
                     "Tu factura de {amount} {currency} vence el {date}.", "Hemos cobrado {amount} {currency} por domiciliación el {date}.",
                     "Tu extracto de {date} ya está disponible en la banca online.", "Número de seguimiento: {ref}.", "Entrega estimada: {day}.",
                     "Importe: {amount} {currency}. Fecha: {date}.", "Saldo tras la operación: {amount} {currency}."]},
}


def any_service(r):
    """A sender of notices of any kind: the same services also bill, sell and write newsletters."""
    return pick(r, NOTICE_KINDS[pick(r, NOTICE_KIND_NAMES)]["senders"]).replace("{city}", "Tallinn")


def notification(r):
    lang = language(r)
    ctx = context(r, lang)
    kind_name = pick(r, NOTICE_KIND_NAMES)
    kind = NOTICE_KINDS[kind_name]
    x = r.random()
    service = fill(pick(r, kind["senders"]), ctx) if x < 0.65 else pick(r, BRANDS) if x < 0.8 else made_up_name(r)
    ctx["service"] = service
    t = kind[lang]
    name = fill(pick(r, kind["names"]), ctx) if r.random() < 0.93 else None
    local = pick(r, kind["locals"]) if r.random() < 0.75 else pick(r, GENERIC_LOCALS)
    address = local + "@" + domain_of(r, service)
    subject = fill(pick(r, t["subjects"]), ctx)
    if r.random() < 0.08:
        subject = f"[{service}] {subject}"
    parts = []
    if r.random() < 0.45:
        parts.append(pick(r, GREETINGS[lang]))
    parts.append(pick(r, t["events"]))
    # Comments, messages and shared notes quote what people wrote; the quote is not what makes the notice.
    if kind_name in ("social", "work", "calendar") and r.random() < 0.35:
        parts.append(pick(r, ["{other}: ", "“", "> ", "", "{other} wrote: "]) + pick(r, PROSE[lang]))
    parts += r.sample(t["details"], min(len(t["details"]), r.randrange(0, 4)))
    if r.random() < 0.55:
        parts.append(pick(r, t["actions"]))
    parts += r.sample(FOOTERS[lang], r.randrange(0, 3))
    if r.random() < 0.15:
        parts = parts[:2]
    if r.random() < (0.5 if kind_name == "digest" else 0.2):
        parts.append(pick(r, NOTICE_UNSUBSCRIBE[lang]))
    sig = signals(r, [("Mailing-list identifier header present", 0.04 if kind_name == "work" else 0.0),
                      ("Precedence header present", 0.03), ("Automatically generated message header", 0.3),
                      ("Reply thread header present", 0.2 if kind_name == "work" else 0.02), ("Reply-To header present", 0.08)])
    sig += gmail_line(r, [("Gmail category: Updates", 0.15), ("Gmail category: Social", 0.25 if kind_name == "social" else 0.02)])
    return name, address, subject, join_parts(r, parts, ctx), "\n".join(sig)


def newsletter(r):
    lang = language(r)
    ctx = context(r, lang)
    ctx["percent"] = pick(r, ["10", "15", "20", "25", "30", "40", "50", "70"])
    style = r.random()
    editorial, curated = style < 0.35, 0.35 <= style < 0.6
    if r.random() < 0.5 and not editorial:
        x = r.random()
        brand = pick(r, BRANDS) if x < 0.55 else any_service(r) if x < 0.75 else made_up_name(r)
        name = pick(r, [brand, brand + " Deals", f"{ctx['first']} at {brand}", brand + " Newsletter", brand + " Club"])
        domain = domain_of(r, brand)
        ctx["publication"] = brand
    else:
        pub = pick(r, PUBLICATIONS) if r.random() < 0.6 else made_up_name(r) + pick(r, [" Weekly", " Daily", " Letter", " Notes", " Review", ""])
        name = pick(r, [pub, f"{ctx['first']} {ctx['last']}", f"{ctx['first']} from {pub}", pub])
        domain = pick(r, [slug(pub) + pick(r, TLDS), "substack.com", "mail.beehiiv.com", "news." + slug(pub) + ".eu", "ghost.io",
                          "e." + slug(pub) + ".com", "newsletter." + slug(pub) + pick(r, TLDS)])
        ctx["publication"] = pub
    ctx["brand"] = ctx["publication"]
    local = pick(r, ["news", "newsletter", "hello", "marketing", "info", "offers", "deals", "editor", "digest", "letters",
                     slug(ctx["first"]), "team", "community", "noreply", "no-reply", "redaktion", "hirlevel", "uudiskiri",
                     "boletin", "lettre", "briefing"])
    # List headers decide by rule at run time; the model learns newsletters mostly from mail without them.
    sig = signals(r, [("Mailing-list unsubscribe header present", 0.3), ("Mailing-list identifier header present", 0.15),
                      ("Bulk-mail precedence header", 0.12), ("Reply-To header present", 0.15)])
    sig += gmail_line(r, [("Gmail category: Promotions", 0.25), ("Gmail category: Forums", 0.03), ("Gmail category: Updates", 0.03)])
    t = EDITORIAL[lang] if editorial else CURATED[lang] if curated else NEWS[lang]
    lines = r.sample(t["lines"], min(len(t["lines"]), r.randrange(1 if editorial else 2, 7)))
    if editorial:
        items = r.sample(HEADLINES[lang], r.randrange(0, 4)) + [news_item(r, lang) for _ in range(r.randrange(1, 5))]
        r.shuffle(items)
        lines[1:1] = items
    return name, local + "@" + domain, fill(pick(r, t["subjects"]), ctx), join_parts(r, lines, ctx), "\n".join(sig)


def people(r):
    lang = language(r)
    ctx = context(r, lang)
    first, last = ctx["first"], ctx["last"]
    ctx["first"] = pick(r, FIRST[lang])  # the one addressed
    address = person_address(r, first, last)
    surname_first = lang == "hu"
    full = f"{last} {first}" if surname_first else f"{first} {last}"
    name = pick(r, [full, full, first, None, f"{last}, {first}"])
    stranger = r.random() < 0.4
    t = STRANGERS[lang] if stranger else PEOPLE[lang]
    sig = signals(r, [("Reply thread header present", 0.35), ("Reply-To header present", 0.03)])
    sig += gmail_line(r, [("Gmail category: Personal", 0.25)])
    subject = fill(pick(r, t["subjects"]), ctx)
    if "Reply thread header present" in sig and not subject.lower().startswith("re") and r.random() < 0.6:
        subject = pick(r, ["Re: ", "RE: ", "AW: ", "Re : ", "Vs: ", "Válasz: "]) + subject
    lines = r.sample(t["lines"], min(len(t["lines"]), r.randrange(1, 6)))
    lines += r.sample(PEOPLE_MORE[lang], r.randrange(0, 3))
    lines += r.sample(PROSE[lang], r.randrange(0, 5))
    if stranger or r.random() < 0.15:
        lines += r.sample(FORMAL[lang], r.randrange(1, 4))
    r.shuffle(lines)
    ctx["first"] = first
    return name, address, subject, join_parts(r, lines, ctx), "\n".join(sig)


def transaction(r):
    lang = language(r)
    ctx = context(r, lang)
    brand = pick(r, BRANDS + ["Wise", "Revolut", "PayPal", "Stripe", "Swedbank", "SEB", "OTP Bank", "N26", "LHV",
                              "Sparkasse", "BBVA", "Vinted", "Wolt", "Glovo", "Cdiscount"]) if r.random() < 0.6 else \
        any_service(r) if r.random() < 0.5 else made_up_name(r)
    ctx["brand"] = brand
    local = pick(r, ["orders", "order", "receipts", "billing", "noreply", "no-reply", "payments", "invoice", "bookings",
                     "service", "info", "shop", "tickets", "rechnung", "factures", "szamla", "arved", "facturas", "konto",
                     "teavitus", "notifications"])
    name = pick(r, [brand, brand + " Orders", brand + " Billing", brand + " Customer Service", brand, brand + " Receipts"])
    sig = signals(r, [("Mailing-list unsubscribe header present", 0.05), ("Automatically generated message header", 0.25),
                      ("Reply-To header present", 0.15)])
    sig += gmail_line(r, [("Gmail category: Updates", 0.25), ("Gmail category: Personal", 0.05)])
    x = r.random()
    if x < 0.3:
        # A bank, utility or shop notice: the sender is one that also writes notices and newsletters.
        brand = pick(r, TRANS_NOTICES["senders"])
        ctx["brand"] = brand
        local = pick(r, TRANS_NOTICES["locals"])
        name = pick(r, [brand, brand, brand + " Alerts", brand + " Service", brand + " Notifications"])
    t = TRANS_NOTICES[lang] if x < 0.3 else TRANS[lang] if x < 0.55 else TRANS_EXTRA[lang] if x < 0.78 else BOOKINGS[lang]
    lines = r.sample(t["lines"], min(len(t["lines"]), r.randrange(2, 7)))
    parts = ([pick(r, GREETINGS[lang])] if r.random() < 0.3 else []) + lines
    if r.random() < 0.3:
        parts.append(pick(r, FOOTERS[lang]))
    if r.random() < 0.08:
        parts.append(pick(r, NOTICE_UNSUBSCRIBE[lang]))
    ctx["service"] = brand
    # Amounts as shops and banks write them: the sign before or after, with or without decimals.
    style = r.random()
    if style < 0.25:
        ctx["amount"], ctx["currency"] = pick(r, ["€", "£", "$", "EUR ", "USD "]) + ctx["amount"].replace(",", "."), ""
    elif style < 0.4:
        ctx["amount"] = f"{r.randrange(1, 99)} {r.randrange(100, 999)}"
        ctx["currency"] = pick(r, ["Ft", "HUF", "Ft-ot"])
    return name, local + "@" + domain_of(r, brand), fill(pick(r, t["subjects"]), ctx), join_parts(r, parts, ctx), "\n".join(sig)


MAKERS = {"notifications": notification, "newsletters": newsletter, "people": people, "transactions": transaction}


def main():
    seed = int(sys.argv[1])
    count = int(sys.argv[2])
    r = random.Random(seed)
    for i in range(count):
        label = LABELS[i % len(LABELS)]
        name, address, subject, body, sig = MAKERS[label](r)
        if r.random() < 0.04:
            body = ""
        record = {"from_name": name, "from_address": address, "subject": subject, "body": body,
                  "signals": sig, "label": label}
        sys.stdout.write(json.dumps(record, ensure_ascii=False, sort_keys=True) + "\n")


if __name__ == "__main__":
    main()
