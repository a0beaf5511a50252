#!/usr/bin/python3
"""Writes labelled training mail as JSON lines: from_name, from_address, subject, body, signals, label.

Several languages; each category has its typical senders, headers and phrasing. The same seed gives the
same file. The evaluation set under tests/ is written apart from these templates and never read here.
"""
import json
import random
import sys

LABELS = ["notifications", "newsletters", "people", "transactions"]

FIRST = ["Anna", "Peter", "Maria", "Jonas", "Laura", "Mihkel", "Kati", "Lukas", "Sophie", "Hugo", "Camille",
         "Léa", "Bence", "Zsófia", "Dávid", "Eszter", "Carlos", "Lucía", "Javier", "Elena", "Tom", "Sarah",
         "James", "Emily", "Daniel", "Olivia", "Kristjan", "Liis", "Mart", "Triin", "Felix", "Hannah", "Jean",
         "Chloé", "Nóra", "Gábor", "Pablo", "Marta", "Ravi", "Priya", "Wei", "Yuki", "Ahmed", "Fatima"]
LAST = ["Tamm", "Saar", "Müller", "Schmidt", "Dubois", "Martin", "Nagy", "Kovács", "García", "López", "Smith",
        "Johnson", "Brown", "Kask", "Mägi", "Weber", "Bernard", "Tóth", "Fernández", "Wilson", "Taylor", "Ilves",
        "Fischer", "Lefebvre", "Szabó", "Romero", "Patel", "Chen", "Sato", "Haddad"]
PERSONAL_DOMAINS = ["gmail.com", "outlook.com", "yahoo.com", "hotmail.com", "proton.me", "icloud.com", "gmx.de",
                    "web.de", "orange.fr", "freemail.hu", "mail.ee", "fastmail.com"]
WORK_DOMAINS = ["acme-corp.com", "northwind.io", "kontor.ee", "bauhaus-design.de", "atelier-lumiere.fr",
                "budapest-tech.hu", "iberia-labs.es", "globex.com", "initech.net", "stark.org"]

SERVICES = ["GitHub", "Jira", "Slack", "Google", "Dropbox", "Trello", "Notion", "LinkedIn", "Facebook",
            "Instagram", "Zoom", "Asana", "GitLab", "Bitbucket", "Figma", "Microsoft", "Apple", "Strava",
            "Discord", "Calendly", "Nextcloud", "Sentry", "Datadog", "Wise", "Revolut", "Smart-ID"]
BRANDS = ["Zalando", "IKEA", "Decathlon", "Bolt", "Wolt", "Amazon", "eBay", "Etsy", "Booking.com", "Airbnb",
          "Lidl", "Rimi", "Prisma", "MediaMarkt", "Fnac", "Otto", "eMAG", "Telia", "Elisa", "Spotify", "Netflix",
          "Uber", "Ryanair", "Lufthansa", "Air France", "Deutsche Bahn", "SNCF", "Apollo", "Kaubamaja", "Humana"]
PUBLICATIONS = ["The Weekly Brief", "Tech Digest", "Morning Report", "Der Wochenrückblick", "La Lettre du Lundi",
                "Heti Hírlevél", "Nädala uudised", "Product Hunt Daily", "Design Notes", "Data Science Weekly",
                "The Runner's Letter", "Kochen & Genießen", "Le Club Voyage", "Startup Stories", "Indie Hackers",
                "Financial Times Europe", "Quartz Daily", "Hacker Newsletter", "Postimees Arvamus", "Index Reggel"]

def slug(name):
    out = "".join(c.lower() for c in name if c.isalnum())
    return out or "mail"

def pick(r, items):
    return items[r.randrange(len(items))]

def person(r):
    first, last = pick(r, FIRST), pick(r, LAST)
    style = r.random()
    local = slug(first) + pick(r, [".", "_", ""]) + slug(last)
    if style < 0.2:
        local = slug(first)
    elif style < 0.3:
        local = slug(first)[0] + slug(last)
    if r.random() < 0.2:
        local += str(r.randrange(1, 99))
    domain = pick(r, PERSONAL_DOMAINS) if r.random() < 0.6 else pick(r, WORK_DOMAINS)
    return first, last, local + "@" + domain

def brand_domain(r, brand):
    return slug(brand) + pick(r, [".com", ".de", ".fr", ".ee", ".hu", ".es", ".io", ".eu"])

def fill(r, text, ctx):
    return text.format(**ctx)

def amount(r):
    return f"{r.randrange(3, 900)}.{r.randrange(0, 99):02d}"

def context(r):
    first, last, _ = person(r)
    return {
        "first": first, "last": last, "amount": amount(r), "currency": pick(r, ["EUR", "€", "USD", "HUF", "£"]),
        "order": f"{pick(r, ['', '#', 'A-', 'ORD-'])}{r.randrange(10000, 9999999)}",
        "day": pick(r, ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]),
        "date": f"{r.randrange(1, 28)}.{r.randrange(1, 12)}.202{r.randrange(3, 7)}",
        "time": f"{r.randrange(7, 22)}:{pick(r, ['00', '15', '30', '45'])}",
        "city": pick(r, ["Tallinn", "Berlin", "Paris", "Budapest", "Madrid", "London", "Tartu", "Lyon", "Munich",
                         "Debrecen", "Barcelona", "Vienna"]),
        "project": pick(r, ["pelso", "website", "api-server", "mobile-app", "infra", "billing-service", "docs"]),
        "number": r.randrange(2, 60),
        "code": f"{r.randrange(100000, 999999)}",
        "topic": pick(r, ["AI", "remote work", "climate", "startups", "design", "privacy", "cycling", "cooking",
                          "travel", "markets", "open source", "productivity", "health", "music"]),
        "percent": pick(r, ["10", "15", "20", "25", "30", "40", "50", "70"]),
        "item": pick(r, ["running shoes", "a desk lamp", "headphones", "a winter jacket", "coffee beans",
                         "a backpack", "a phone case", "books", "a yoga mat", "kitchen knives"]),
    }

# ---------------------------------------------------------------- notifications
NOTIF = {
    "en": {
        "subjects": ["[{project}] New comment on issue #{number}", "Your sign-in from a new device",
                     "{first} mentioned you in a comment", "Reminder: {day} at {time}",
                     "{first} shared a document with you", "Your password was changed",
                     "New login to your account", "{number} new notifications", "Build failed: {project}",
                     "Pull request #{number} was merged", "{first} {last} accepted your invitation",
                     "You have a new follower", "Your storage is almost full", "Scheduled maintenance on {day}",
                     "{first} liked your post", "Invitation: Team sync @ {day} {time}",
                     "Your verification status has been updated", "Alert: CPU usage above 90% on {project}",
                     "Someone replied to your thread", "Your weekly activity summary"],
        "lines": ["{first} {last} commented on your issue.", "We noticed a new sign-in to your account from {city}.",
                  "If this was you, you can ignore this message.", "If this wasn't you, secure your account now.",
                  "You are receiving this because you are subscribed to this thread.",
                  "Reply to this email directly or view it on the website.",
                  "This is an automated message, please do not reply.", "View the document to see the changes.",
                  "Your event starts at {time} on {day}.", "The pipeline for {project} failed at stage test.",
                  "{first} mentioned you: can you take a look at this?", "You have {number} unread messages.",
                  "Manage your notification settings in your account.", "Your account settings were updated.",
                  "Open the app to see who followed you.", "Tap to view the latest activity.",
                  "Your storage is {percent}% full. Free up space or upgrade.", "Join the meeting from your calendar.",
                  "The service will be unavailable for maintenance between {time} and midnight.",
                  "Your two-factor authentication code was used to sign in.",
                  "Someone added you to the project {project}.", "Status changed from In Progress to Done."],
    },
    "de": {
        "subjects": ["Neue Anmeldung bei Ihrem Konto", "{first} hat Sie erwähnt", "Erinnerung: Termin am {day} um {time}",
                     "{first} hat ein Dokument mit Ihnen geteilt", "Ihr Passwort wurde geändert",
                     "Sicherheitshinweis für Ihr Konto", "Neuer Kommentar zu #{number}", "Wartungsarbeiten am {day}"],
        "lines": ["Wir haben eine neue Anmeldung aus {city} festgestellt.", "Wenn Sie das waren, ist nichts zu tun.",
                  "Dies ist eine automatisch generierte Nachricht. Bitte nicht antworten.",
                  "{first} {last} hat einen Kommentar hinterlassen.", "Ihr Termin beginnt um {time}.",
                  "Benachrichtigungseinstellungen können Sie in Ihrem Konto ändern.",
                  "Der Dienst ist wegen Wartungsarbeiten vorübergehend nicht erreichbar."],
    },
    "fr": {
        "subjects": ["Nouvelle connexion à votre compte", "{first} vous a mentionné", "Rappel : rendez-vous {day} à {time}",
                     "{first} a partagé un document avec vous", "Votre mot de passe a été modifié",
                     "Alerte de sécurité", "Nouveau commentaire sur #{number}"],
        "lines": ["Nous avons détecté une nouvelle connexion depuis {city}.", "Si c'était vous, aucune action n'est requise.",
                  "Ceci est un message automatique, merci de ne pas répondre.", "{first} {last} a commenté votre publication.",
                  "Votre rendez-vous commence à {time}.", "Gérez vos préférences de notification dans votre compte."],
    },
    "hu": {
        "subjects": ["Új bejelentkezés a fiókjába", "{first} megemlítette Önt", "Emlékeztető: {time} találkozó",
                     "{first} megosztott Önnel egy dokumentumot", "Jelszava megváltozott"],
        "lines": ["Új bejelentkezést észleltünk innen: {city}.", "Ha Ön volt az, nincs teendője.",
                  "Ez egy automatikus üzenet, kérjük, ne válaszoljon rá.", "{first} hozzászólt a bejegyzéséhez.",
                  "Az értesítési beállításokat a fiókjában módosíthatja."],
    },
    "et": {
        "subjects": ["Uus sisselogimine teie kontole", "{first} mainis teid", "Meeldetuletus: kohtumine kell {time}",
                     "{first} jagas teiega dokumenti", "Teie parool muudeti", "Teie taotlus on menetluses"],
        "lines": ["Märkasime uut sisselogimist asukohast {city}.", "Kui see olite teie, ei pea midagi tegema.",
                  "See on automaatne teade, palun ärge vastake.", "{first} kommenteeris teie postitust.",
                  "Teavituste seadeid saate muuta oma kontol.", "Teie taotluse olek on muutunud."],
    },
    "es": {
        "subjects": ["Nuevo inicio de sesión en tu cuenta", "{first} te mencionó", "Recordatorio: cita el {day} a las {time}",
                     "{first} compartió un documento contigo", "Tu contraseña ha sido cambiada"],
        "lines": ["Detectamos un nuevo inicio de sesión desde {city}.", "Si fuiste tú, no necesitas hacer nada.",
                  "Este es un mensaje automático, por favor no respondas.", "{first} comentó tu publicación.",
                  "Puedes cambiar tus preferencias de notificación en tu cuenta."],
    },
}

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

LANG_WEIGHTS = [("en", 0.45), ("de", 0.12), ("fr", 0.11), ("hu", 0.1), ("et", 0.12), ("es", 0.1)]

def language(r):
    x = r.random()
    for lang, w in LANG_WEIGHTS:
        if x < w:
            return lang
        x -= w
    return "en"

def body_from(r, lines, ctx, low, high):
    chosen = r.sample(lines, min(len(lines), r.randrange(low, high + 1)))
    sep = pick(r, ["\n", "\n\n", " "])
    return sep.join(fill(r, l, ctx) for l in chosen)

def signals(r, table):
    out = []
    for line, p in table:
        if r.random() < p:
            out.append(line)
    return "\n".join(out)

def gmail_line(r, weights):
    x = r.random()
    for line, w in weights:
        if x < w:
            return line
        x -= w
    return None

def with_gmail(sig, line):
    if not line:
        return sig
    return (sig + "\n" + line) if sig else line

def notification(r):
    lang = language(r)
    ctx = context(r)
    service = pick(r, SERVICES)
    ctx["publication"] = service
    local = pick(r, ["noreply", "no-reply", "notifications", "notify", "alerts", "security", "calendar",
                     "do-not-reply", "updates", "info", "account", "team", "support"])
    name = pick(r, [service, service + " Notifications", service + " Security", f"{ctx['first']} (via {service})", service + " Team"])
    sig = signals(r, [("Automatically generated message header", 0.35), ("Mailing-list unsubscribe header present", 0.15),
                      ("Reply-To header present", 0.1), ("Precedence header present", 0.05)])
    sig = with_gmail(sig, gmail_line(r, [("Gmail category: Updates", 0.25), ("Gmail category: Social", 0.1)]))
    t = NOTIF[lang]
    return name, local + "@" + pick(r, ["", "mail.", "email.", "notify."]) + brand_domain(r, service), \
        fill(r, pick(r, t["subjects"]), ctx), body_from(r, t["lines"], ctx, 2, 5), sig

def newsletter(r):
    lang = language(r)
    ctx = context(r)
    if r.random() < 0.5:
        brand = pick(r, BRANDS)
        name = pick(r, [brand, brand + " Deals", f"{ctx['first']} at {brand}", brand + " Newsletter"])
        domain = brand_domain(r, brand)
        ctx["publication"] = brand
    else:
        pub = pick(r, PUBLICATIONS)
        name = pick(r, [pub, f"{ctx['first']} {ctx['last']}", f"{ctx['first']} from {pub}"])
        domain = pick(r, [slug(pub) + ".com", "substack.com", "mail.beehiiv.com", "news." + slug(pub) + ".eu", "ghost.io"])
        ctx["publication"] = pub
    local = pick(r, ["news", "newsletter", "hello", "marketing", "info", "offers", "deals", "editor", "digest",
                     slug(ctx["first"]), "team", "community"])
    sig = signals(r, [("Mailing-list unsubscribe header present", 0.6), ("Mailing-list identifier header present", 0.3),
                      ("Bulk-mail precedence header", 0.25), ("Reply-To header present", 0.2)])
    sig = with_gmail(sig, gmail_line(r, [("Gmail category: Promotions", 0.3), ("Gmail category: Forums", 0.05)]))
    t = NEWS[lang]
    return name, local + "@" + domain, fill(r, pick(r, t["subjects"]), ctx), body_from(r, t["lines"], ctx, 3, 7), sig

def people(r):
    lang = language(r)
    ctx = context(r)
    first, last, address = person(r)
    name = pick(r, [f"{first} {last}", first, f"{first} {last}", None, f"{last}, {first}"])
    sig = signals(r, [("Reply thread header present", 0.4), ("Reply-To header present", 0.03)])
    sig = with_gmail(sig, gmail_line(r, [("Gmail category: Personal", 0.3)]))
    t = PEOPLE[lang]
    subject = fill(r, pick(r, t["subjects"]), ctx)
    if "Reply thread header present" in sig and not subject.lower().startswith("re") and r.random() < 0.6:
        subject = "Re: " + subject
    return name, address, subject, body_from(r, t["lines"], ctx, 2, 6), sig

def transaction(r):
    lang = language(r)
    ctx = context(r)
    brand = pick(r, BRANDS + ["Wise", "Revolut", "PayPal", "Stripe", "Swedbank", "SEB", "OTP Bank", "N26"])
    ctx["brand"] = brand
    local = pick(r, ["orders", "order", "receipts", "billing", "noreply", "no-reply", "payments", "invoice",
                     "bookings", "service", "info", "shop", "tickets"])
    name = pick(r, [brand, brand + " Orders", brand + " Billing", brand + " Customer Service", brand])
    sig = signals(r, [("Automatically generated message header", 0.25), ("Reply-To header present", 0.15),
                      ("Mailing-list unsubscribe header present", 0.08)])
    sig = with_gmail(sig, gmail_line(r, [("Gmail category: Updates", 0.3), ("Gmail category: Personal", 0.05)]))
    t = TRANS[lang]
    return name, local + "@" + brand_domain(r, brand), fill(r, pick(r, t["subjects"]), ctx), \
        body_from(r, t["lines"], ctx, 3, 7), sig

MAKERS = {"notifications": notification, "newsletters": newsletter, "people": people, "transactions": transaction}

def main():
    seed = int(sys.argv[1])
    count = int(sys.argv[2])
    r = random.Random(seed)
    for i in range(count):
        label = LABELS[i % len(LABELS)]
        name, address, subject, body, sig = MAKERS[label](r)
        if r.random() < 0.05:
            body = ""
        record = {"from_name": name, "from_address": address, "subject": subject, "body": body,
                  "signals": sig, "label": label}
        sys.stdout.write(json.dumps(record, ensure_ascii=False, sort_keys=True) + "\n")

if __name__ == "__main__":
    main()
