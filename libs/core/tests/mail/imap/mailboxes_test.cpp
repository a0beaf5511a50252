/*
 * Checks how mailbox plans are built from account settings and then corrected from a server's LIST
 * and NAMESPACE replies. mailbox_plans gives six plans in a fixed order: INBOX, Sent, Drafts,
 * Archive, Spam, Trash. resolve_special_mailboxes and resolve_mailbox_plans rewrite their remote
 * names, and listed_mailbox_plans keeps the ones a sync would select. family_mailbox,
 * family_destination and sent_mailbox must agree with that same resolution. The keys helper prints
 * each plan as "key=remote", so a whole result compares as one vector; smaller tests cover LIST
 * parsing, name helpers, SMTP and All Mail checks, and MailboxAction's JSON names.
 */
#include "pelso/mail/imap/mailboxes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace pelso::imap;
using Lines = std::vector<std::string>;

namespace {

// The SMTP host is one that smtp_saves_sent_copy rejects, so only tests that replace it take the
// other path.
pelso::Account account(std::string provider, std::string archive, std::string spam) {
    pelso::Account a;
    a.provider_id = std::move(provider);
    a.archive_mailbox = std::move(archive);
    a.spam_mailbox = std::move(spam);
    a.smtp_host = "smtp.example.org";
    return a;
}

// Provider id "gmail" is what gives the bracketed "[Gmail]/" names and the All Mail archive in
// mailbox_plans. other() gets plain names, with "Junk" as its spam setting.
pelso::Account gmail() { return account("gmail", "[Gmail]/All Mail", "[Gmail]/Spam"); }
pelso::Account other() { return account("fastmail", "Archive", "Junk"); }

// Builds an expected plan: the remote name and family go to the constructor, the key is set
// afterwards, and all_mail marks an archive that holds all mail.
MailboxPlan plan(std::string remote, std::string key, std::string family, bool all_mail = false) {
    MailboxPlan p(std::move(remote), std::move(family));
    p.mailbox = std::move(key);
    p.archive_is_all_mail = all_mail;
    return p;
}

// Joins key and remote name with "=", so "Sent::Sent Items=Sent Items" reads as key "Sent::Sent
// Items" on remote "Sent Items".
std::vector<std::string> keys(const std::vector<MailboxPlan>& plans) {
    std::vector<std::string> out;
    for (const auto& p : plans) out.push_back(p.mailbox + "=" + p.remote_name);
    return out;
}

}  // namespace

TEST(MailboxPlans, StandardPlansFromTheSettings) {
    // Keys are the family names while remote names come from the settings, so other()'s spam plan
    // is key "Spam" on remote "Junk".
    EXPECT_EQ(mailbox_plans(other()),
              (std::vector<MailboxPlan>{plan("INBOX", "INBOX", "INBOX"), plan("Sent", "Sent", "Sent"),
                                        plan("Drafts", "Drafts", "Drafts"), plan("Archive", "Archive", "Archive"),
                                        plan("Junk", "Spam", "Spam"), plan("Trash", "Trash", "Trash")}));
    // Only the gmail plans set archive_is_all_mail, and only on the archive at index 3.
    EXPECT_EQ(mailbox_plans(gmail()),
              (std::vector<MailboxPlan>{plan("INBOX", "INBOX", "INBOX"), plan("[Gmail]/Sent Mail", "Sent", "Sent"),
                                        plan("[Gmail]/Drafts", "Drafts", "Drafts"),
                                        plan("[Gmail]/All Mail", "Archive", "Archive", true),
                                        plan("[Gmail]/Spam", "Spam", "Spam"), plan("[Gmail]/Trash", "Trash", "Trash")}));
    // Empty settings are taken as stored.
    EXPECT_EQ(mailbox_plans(account("custom", "", ""))[3].remote_name, "");
}

TEST(ListLines, Parsing) {
    struct Case {
        const char* line;
        std::optional<ListMailbox> entry;
    };
    // Attributes are lowercased and keep their order. Leading spaces, LIST in any case, a quoted
    // or NIL delimiter, and an atom or a quoted name with its escapes undone are all accepted, and
    // text after the name is ignored. A doubled space after the asterisk, attributes not enclosed
    // in parentheses or left unclosed, a literal as the name, a missing name and LSUB all give
    // nullopt.
    const Case cases[] = {
        {"* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"\r\n", ListMailbox{{"\\hasnochildren", "\\sent"}, "Sent Items"}},
        {"  * list (\\JUNK) \".\" Spam\r\n", ListMailbox{{"\\junk"}, "Spam"}},
        {"* LIST () NIL INBOX\r\n", ListMailbox{{}, "INBOX"}},
        {"* LIST (\\Noselect) \"/\" \"a \\\"q\\\" b\" trailing\r\n", ListMailbox{{"\\noselect"}, "a \"q\" b"}},
        {"*  LIST () \"/\" INBOX\r\n", std::nullopt},
        {"* LIST \\Sent \"/\" Sent\r\n", std::nullopt},
        {"* LIST (\\Sent \"/\" Sent\r\n", std::nullopt},
        {"* LIST () \"/\" {5}\r\n", std::nullopt},
        {"* LIST () \"/\"\r\n", std::nullopt},
        {"* LSUB () \"/\" INBOX\r\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_list_mailbox(c.line), c.entry) << c.line;
}

TEST(ListLines, Validation) {
    // Untagged lines other than LIST and tagged lines are not checked, and a reply with no LIST
    // line at all is valid.
    EXPECT_NO_THROW(validate_list_response({"* LIST () \"/\" INBOX\r\n", "* OK noise\r\n", "D0002 OK LIST done\r\n"}));
    EXPECT_NO_THROW(validate_list_response({"D0002 OK\r\n"}));
    // Each bad line is a LIST line that parse_list_mailbox rejects; even after a good line, it
    // makes the whole reply fail.
    for (const char* bad : {"*  LIST () \"/\" INBOX\r\n", "* LIST \\Sent \"/\" Sent\r\n", "* list () \"/\" {5}\r\n"}) {
        try {
            validate_list_response({"* LIST () \"/\" INBOX\r\n", bad});
            FAIL() << bad;
        } catch (const pelso::Error& e) {
            // The same fixed message is expected whichever of the three lines is bad.
            EXPECT_EQ(e.full_message(), "IMAP LIST response is malformed");
        }
    }
}

TEST(SpecialUse, ResolvesPlansThroughAttributes) {
    struct Case {
        const char* name;
        pelso::Account account;
        Lines lines;
        std::vector<std::string> keys;
    };
    // A mailbox marked with a family's special-use attribute replaces that plan's remote name. The
    // key stays the family name when the marked name equals the settings' name apart from case,
    // and becomes "Family::name" otherwise. Of two marked mailboxes the first wins, \JUNK counts
    // in any case while \Spam does not, and one mailbox may serve two families. \All is used only
    // for the gmail account, where All Mail stays the archive over a mailbox marked \Archive.
    const Case cases[] = {
        {"no special use", other(), {"* LIST () \"/\" INBOX\r\n", "* LIST () \"/\" Sent\r\n"},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive=Archive", "Spam=Junk", "Trash=Trash"}},
        {"other name", other(), {"* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"\r\n"},
         {"INBOX=INBOX", "Sent::Sent Items=Sent Items", "Drafts=Drafts", "Archive=Archive", "Spam=Junk", "Trash=Trash"}},
        {"same name in other case", other(), {"* LIST (\\Sent) \"/\" sent\r\n"},
         {"INBOX=INBOX", "Sent=sent", "Drafts=Drafts", "Archive=Archive", "Spam=Junk", "Trash=Trash"}},
        {"duplicates by case", other(), {"* LIST (\\Sent) \"/\" \"Sent Items\"\r\n", "* LIST (\\Sent) \"/\" \"SENT ITEMS\"\r\n"},
         {"INBOX=INBOX", "Sent::Sent Items=Sent Items", "Drafts=Drafts", "Archive=Archive", "Spam=Junk", "Trash=Trash"}},
        {"capital JUNK, and Spam attribute ignored", other(),
         {"* LIST (\\JUNK) \"/\" Bulk\r\n", "* LIST (\\Spam) \"/\" Other\r\n"},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive=Archive", "Spam::Bulk=Bulk", "Trash=Trash"}},
        {"one mailbox, two attributes", other(), {"* LIST (\\Archive \\Trash) \"/\" Bin\r\n"},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive::Bin=Bin", "Spam=Junk", "Trash::Bin=Bin"}},
        {"gmail all mail", gmail(),
         {"* LIST (\\All \\HasNoChildren) \"/\" \"[Gmail]/All Mail\"\r\n", "* LIST (\\Archive) \"/\" Old\r\n",
          "* LIST (\\Sent) \"/\" \"[Gmail]/Sent Mail\"\r\n"},
         {"INBOX=INBOX", "Sent=[Gmail]/Sent Mail", "Drafts=[Gmail]/Drafts", "Archive=[Gmail]/All Mail",
          "Spam=[Gmail]/Spam", "Trash=[Gmail]/Trash"}},
        {"all ignored elsewhere", other(), {"* LIST (\\All) \"/\" Everything\r\n"},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive=Archive", "Spam=Junk", "Trash=Trash"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keys(resolve_special_mailboxes(mailbox_plans(c.account), c.lines)), c.keys) << c.name;
    // The \All mailbox matches although its name is listed in another case, and the archive keeps
    // key "Archive" and its all-mail flag.
    auto resolved = resolve_special_mailboxes(mailbox_plans(gmail()), {"* LIST (\\All) \"/\" \"[gmail]/all mail\"\r\n"});
    EXPECT_EQ(resolved[3].mailbox, "Archive");
    EXPECT_TRUE(resolved[3].archive_is_all_mail);
}

// Which plans a sync selects is decided from LIST: a standard mailbox the account lacks (Courier's
// account keeps them under "INBOX."; a Cyrus account may have INBOX alone) is skipped, not selected.
TEST(MailboxPlans, OnlyListedMailboxesAreSelected) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> keys;
    };
    // INBOX is kept in every case, even when unlisted. Any other plan is kept only when its remote
    // name is listed by a selectable mailbox. A listed "trash" does not keep the Trash plan, so
    // outside INBOX the name must match as written. \Noselect and \NonExistent entries count as
    // absent, and names only under the "INBOX." prefix are dropped because
    // resolve_special_mailboxes does not look there.
    const std::vector<Case> cases{
        {"INBOX alone", {"* LIST (\\HasNoChildren) \"/\" INBOX\r\n"}, {"INBOX=INBOX"}},
        {"courier's namespace",
         {"* LIST (\\HasNoChildren) \".\" \"INBOX.Sent\"\r\n", "* LIST (\\Unmarked \\HasChildren) \".\" \"INBOX\"\r\n",
          "* LIST (\\HasNoChildren) \".\" \"INBOX.Trash\"\r\n"},
         {"INBOX=INBOX"}},
        {"some standard ones",
         {"* LIST () \"/\" inbox\r\n", "* LIST () \"/\" Sent\r\n", "* LIST () \"/\" Junk\r\n",
          "* LIST () \"/\" trash\r\n"},
         {"INBOX=INBOX", "Sent=Sent", "Spam=Junk"}},
        {"not selectable", {"* LIST (\\Noselect) \"/\" Sent\r\n", "* LIST (\\NonExistent) \"/\" Drafts\r\n"},
         {"INBOX=INBOX"}},
        {"special-use resolved first", {"* LIST (\\Sent) \"/\" \"Sent Items\"\r\n", "* LIST () \"/\" Archive\r\n"},
         {"INBOX=INBOX", "Sent::Sent Items=Sent Items", "Archive=Archive"}},
    };
    // Each listing is resolved first and filtered second, so a special-use name such as "Sent
    // Items" is the name that has to be listed.
    for (const auto& c : cases)
        EXPECT_EQ(keys(listed_mailbox_plans(resolve_special_mailboxes(mailbox_plans(other()), c.lines), c.lines)), c.keys)
            << c.name;
}

TEST(MailboxNames, RemoteSentAndFamilies) {
    // remote_mailbox returns the part after "::" in a key and the settings' name for a family key;
    // an unknown key such as "sent" comes back unchanged.
    EXPECT_EQ(remote_mailbox(other(), "Archive::Old/2019"), "Old/2019");
    EXPECT_EQ(remote_mailbox(gmail(), "Sent"), "[Gmail]/Sent Mail");
    EXPECT_EQ(remote_mailbox(gmail(), "Drafts"), "[Gmail]/Drafts");
    EXPECT_EQ(remote_mailbox(other(), "Trash"), "Trash");
    EXPECT_EQ(remote_mailbox(other(), "Spam"), "Junk");
    EXPECT_EQ(remote_mailbox(gmail(), "Archive"), "[Gmail]/All Mail");
    EXPECT_EQ(remote_mailbox(other(), "sent"), "sent");

    // With two \Sent mailboxes, the one matching the settings' name "Sent" apart from case wins
    // over the one listed first.
    EXPECT_EQ(sent_mailbox(other(), {"* LIST (\\Sent) \"/\" \"Sent Messages\"\r\n", "* LIST (\\Sent) \"/\" sent\r\n"}), "sent");
    EXPECT_EQ(sent_mailbox(other(), {"* LIST (\\Sent) \"/\" \"Sent Messages\"\r\n"}), "Sent Messages");
    // Without any \Sent mark, a listed mailbox with the settings' name is used.
    EXPECT_EQ(sent_mailbox(other(), {"* LIST () \"/\" Sent\r\n"}), "Sent");

    // Of the names tried, only "Archive" and "Spam" yield a family; Drafts, INBOX and lower-case
    // "sent" give nullopt.
    EXPECT_EQ(special_mailbox_family("Archive"), "Archive");
    EXPECT_EQ(special_mailbox_family("Spam"), "Spam");
    EXPECT_EQ(special_mailbox_family("Drafts"), std::nullopt);
    EXPECT_EQ(special_mailbox_family("INBOX"), std::nullopt);
    EXPECT_EQ(special_mailbox_family("sent"), std::nullopt);
}

TEST(MailboxNames, SmtpSentCopyAndGmailArchive) {
    auto with_smtp = [](std::string host) {
        auto a = other();
        a.smtp_host = std::move(host);
        return a;
    };
    // The host is compared ignoring case and trailing dots, and must be exactly that host; a
    // longer subdomain does not count.
    EXPECT_TRUE(smtp_saves_sent_copy(with_smtp("smtp.gmail.com")));
    EXPECT_TRUE(smtp_saves_sent_copy(with_smtp("SMTP.GMAIL.COM")));
    EXPECT_TRUE(smtp_saves_sent_copy(with_smtp("smtp.gmail.com..")));
    EXPECT_FALSE(smtp_saves_sent_copy(with_smtp("eu.smtp.gmail.com")));
    EXPECT_FALSE(smtp_saves_sent_copy(with_smtp("smtp.example.org")));

    // A list holding "\Inbox" or "\Drafts" means All Mail is not an archive, while other entries,
    // or none, mean it is. "\inbox" in lower case does not count, so the match is case-sensitive.
    EXPECT_FALSE(gmail_all_mail_is_archive({"\\Important", "\\Inbox"}));
    EXPECT_FALSE(gmail_all_mail_is_archive({"\\Drafts"}));
    EXPECT_TRUE(gmail_all_mail_is_archive({"\\Important", "Receipts"}));
    EXPECT_TRUE(gmail_all_mail_is_archive({}));
    EXPECT_TRUE(gmail_all_mail_is_archive({"\\inbox"}));
}

TEST(MailboxActionJson, ReadsTheFiveNames) {
    using pelso::json::Json;
    // Names are read in snake_case and only as written. "Archive" fails with a message listing all
    // five accepted names, and a number is rejected too.
    EXPECT_EQ(pelso::json::read_as<MailboxAction>(Json("archive")), MailboxAction::Archive);
    EXPECT_EQ(pelso::json::read_as<MailboxAction>(Json("not_spam")), MailboxAction::NotSpam);
    EXPECT_EQ(pelso::json::read_as<MailboxAction>(Json("delete")), MailboxAction::Delete);
    try {
        pelso::json::read_as<MailboxAction>(Json("Archive"));
        FAIL();
    } catch (const pelso::Error& e) {
        EXPECT_EQ(e.full_message(),
                  "unknown variant `Archive`, expected one of `archive`, `spam`, `not_spam`, `trash`, `delete`");
    }
    EXPECT_THROW(pelso::json::read_as<MailboxAction>(Json(5)), pelso::Error);
}

// Servers that keep their folders inside the personal namespace ("INBOX." and "." as Courier does, or
// "INBOX/" with "/"), told by NAMESPACE or only by LIST; special-use attributes still come first.
TEST(PersonalNamespace, StandardNamesAreFoundInsideIt) {
    // Dot-delimited listing where each standard folder sits directly under "INBOX." and Junk
    // appears only one level deeper.
    const Lines courier = {"* LIST (\\HasNoChildren) \".\" \"INBOX\"\r\n",
                           "* LIST (\\HasNoChildren) \".\" \"INBOX.Sent\"\r\n",
                           "* LIST (\\HasNoChildren) \".\" \"INBOX.Drafts\"\r\n",
                           "* LIST (\\HasNoChildren) \".\" \"INBOX.Trash\"\r\n",
                           "* LIST (\\HasNoChildren) \".\" \"INBOX.Archive\"\r\n",
                           "* LIST (\\HasNoChildren) \".\" \"INBOX.Projects.Junk\"\r\n"};
    const Lines courier_namespace = {"* NAMESPACE ((\"INBOX.\" \".\")) NIL ((\"#shared.\" \".\"))\r\n"};
    struct Case {
        const char* what;
        MailboxListing listing;
        std::vector<std::string> keys;
    };
    // With the "INBOX." prefix, each standard name listed directly under it is used and keyed
    // "Family::INBOX.Name". Spam keeps the settings' "Junk" because INBOX.Projects.Junk is not
    // directly under the prefix.
    const std::vector<std::string> inside = {"INBOX=INBOX",
                                             "Sent::INBOX.Sent=INBOX.Sent",
                                             "Drafts::INBOX.Drafts=INBOX.Drafts",
                                             "Archive::INBOX.Archive=INBOX.Archive",
                                             "Spam=Junk",
                                             "Trash::INBOX.Trash=INBOX.Trash"};
    // The prefix comes from NAMESPACE when given and is otherwise read from LIST; with no LIST
    // lines the settings' names stay. A name at the top level beats one inside the namespace. With
    // NAMESPACE's empty prefix INBOX/Trash is not considered, while without NAMESPACE the INBOX/
    // entries in LIST supply the prefix. A \Trash mark beats a plain INBOX.Trash.
    const Case cases[] = {
        {"told by NAMESPACE", {courier, courier_namespace}, inside},
        {"read from LIST alone", {courier, {}}, inside},
        {"no listing: the settings' names", {{}, courier_namespace},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive=Archive", "Spam=Junk", "Trash=Trash"}},
        {"a name at the top level wins",
         {{"* LIST () \"/\" \"INBOX\"\r\n", "* LIST () \"/\" \"Sent\"\r\n", "* LIST () \"/\" \"INBOX/Sent\"\r\n",
           "* LIST () \"/\" \"INBOX/Trash\"\r\n"},
          {"* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n"}},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive=Archive", "Spam=Junk", "Trash=Trash"}},
        {"LIST's INBOX/ prefix when NAMESPACE is not asked",
         {{"* LIST () \"/\" \"INBOX\"\r\n", "* LIST () \"/\" \"Sent\"\r\n", "* LIST () \"/\" \"INBOX/Trash\"\r\n"}, {}},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive=Archive", "Spam=Junk",
          "Trash::INBOX/Trash=INBOX/Trash"}},
        {"special-use first",
         {{"* LIST () \".\" \"INBOX\"\r\n", "* LIST () \".\" \"INBOX.Trash\"\r\n",
           "* LIST (\\Trash) \".\" \"INBOX.Deleted Items\"\r\n"},
          courier_namespace},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive=Archive", "Spam=Junk",
          "Trash::INBOX.Deleted Items=INBOX.Deleted Items"}},
    };
    // resolve_mailbox_plans takes the whole MailboxListing, with the LIST lines first and the
    // NAMESPACE lines second.
    for (const auto& c : cases) EXPECT_EQ(keys(resolve_mailbox_plans(mailbox_plans(other()), c.listing)), c.keys) << c.what;

    // The first personal entry gives the prefix and delimiter; NIL for the personal part gives
    // nullopt.
    EXPECT_EQ(parse_personal_namespace(courier_namespace), (PersonalNamespace{"INBOX.", "."}));
    EXPECT_EQ(parse_personal_namespace({"* NAMESPACE NIL NIL NIL\r\n"}), std::nullopt);
    // Without NAMESPACE lines, the same prefix is inferred from the courier LIST lines.
    EXPECT_EQ(personal_namespace({courier, {}}), (PersonalNamespace{"INBOX.", "."}));
    // The namespace is needed when LIST lacks the standard names at the top level, but not when
    // there are no LIST lines at all.
    EXPECT_TRUE(needs_personal_namespace(mailbox_plans(other()), courier));
    EXPECT_FALSE(needs_personal_namespace(mailbox_plans(other()), {}));
}

TEST(PersonalNamespace, WhetherTheAccountHasAFamilyAndUnderWhichName) {
    const MailboxListing courier = {{"* LIST () \".\" \"INBOX\"\r\n", "* LIST () \".\" \"INBOX.Sent\"\r\n"},
                                    {"* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL\r\n"}};
    // family_mailbox gives the resolved plan only when that family is listed, so Trash, which is
    // absent here, gives nullopt.
    auto sent = family_mailbox(other(), "Sent", courier);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->remote_name, "INBOX.Sent");
    EXPECT_EQ(sent->mailbox, "Sent::INBOX.Sent");
    EXPECT_EQ(family_mailbox(other(), "Trash", courier), std::nullopt);
    EXPECT_EQ(sent_mailbox(other(), courier), "INBOX.Sent");

    // Two marked Sent mailboxes: the one named as the settings name it, else the first.
    const MailboxListing two = {{"* LIST () \"/\" \"INBOX\"\r\n", "* LIST (\\Sent) \"/\" \"Sent Items\"\r\n",
                                 "* LIST (\\Sent) \"/\" \"Sent\"\r\n"},
                                {}};
    // Both mailboxes are marked \Sent; the one with the settings' name is chosen and keeps the
    // plain key "Sent".
    EXPECT_EQ(family_mailbox(other(), "Sent", two)->mailbox, "Sent");
    // family_destination still returns a plan for an unlisted family, using the settings' name,
    // with listed set to false.
    EXPECT_EQ(family_destination(other(), "Trash", two).listed, false);
    EXPECT_EQ(family_destination(other(), "Trash", two).plan.remote_name, "Trash");
}

// Where the server marks no mailbox of a family and the settings' name is nowhere, the family's usual
// names are looked for, at the top level and in the personal namespace, in their order: the mail people
// keep in INBOX.Junk on Courier is synced, moved into and found, whatever the spam setting says.
TEST(UsualNames, AFamilyNeitherMarkedNorNamedByTheSettingsTakesItsUsualName) {
    // The spam setting "Spam" is listed in few of these cases, so the family's usual names mostly
    // decide.
    const pelso::Account spam_setting = account("custom", "Archive", "Spam");
    struct Case {
        const char* what;
        MailboxListing listing;
        std::vector<std::string> keys;
    };
    const Lines courier_namespace = {"* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL\r\n"};
    // The order shown is: a marked mailbox, then the settings' name, then usual names at the top
    // level or in the namespace. Among usual names the family's own order counts, not the
    // listing's: "Sent Items" is chosen although "Sent Messages" is listed first. A usual name
    // matches in any case and keeps the server's spelling, and a name that is none of them leaves
    // the settings' name in place.
    const Case cases[] = {
        {"Courier: Junk inside the namespace, the rest under the settings' names there",
         {{"* LIST () \".\" \"INBOX\"\r\n", "* LIST () \".\" \"INBOX.Sent\"\r\n", "* LIST () \".\" \"INBOX.Trash\"\r\n",
           "* LIST () \".\" \"INBOX.Junk\"\r\n"},
          courier_namespace},
         {"INBOX=INBOX", "Sent::INBOX.Sent=INBOX.Sent", "Drafts=Drafts", "Archive=Archive",
          "Spam::INBOX.Junk=INBOX.Junk", "Trash::INBOX.Trash=INBOX.Trash"}},
        {"Exchange's names at the top level, each family's first usual name that is listed",
         {{"* LIST () \"/\" \"INBOX\"\r\n", "* LIST () \"/\" \"Sent Messages\"\r\n", "* LIST () \"/\" \"Sent Items\"\r\n",
           "* LIST () \"/\" \"Deleted Items\"\r\n", "* LIST () \"/\" \"Junk E-mail\"\r\n", "* LIST () \"/\" \"Archives\"\r\n"},
          {}},
         {"INBOX=INBOX", "Sent::Sent Items=Sent Items", "Drafts=Drafts", "Archive::Archives=Archives",
          "Spam::Junk E-mail=Junk E-mail", "Trash::Deleted Items=Deleted Items"}},
        {"the settings' name inside the namespace comes before a usual name at the top level",
         {{"* LIST () \".\" \"INBOX\"\r\n", "* LIST () \".\" \"INBOX.Spam\"\r\n", "* LIST () \".\" \"Junk\"\r\n"},
          courier_namespace},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive=Archive", "Spam::INBOX.Spam=INBOX.Spam", "Trash=Trash"}},
        {"a marked mailbox comes before every name",
         {{"* LIST () \"/\" \"INBOX\"\r\n", "* LIST () \"/\" \"Junk\"\r\n", "* LIST (\\Junk) \"/\" \"Bulk\"\r\n"}, {}},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive=Archive", "Spam::Bulk=Bulk", "Trash=Trash"}},
        {"the usual name in the server's spelling",
         {{"* LIST () \"/\" \"INBOX\"\r\n", "* LIST () \"/\" \"junk email\"\r\n"}, {}},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive=Archive", "Spam::junk email=junk email",
          "Trash=Trash"}},
        {"none of the names: the settings' name stays",
         {{"* LIST () \"/\" \"INBOX\"\r\n", "* LIST () \"/\" \"Old junk\"\r\n"}, {}},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive=Archive", "Spam=Spam", "Trash=Trash"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keys(resolve_mailbox_plans(mailbox_plans(spam_setting), c.listing)), c.keys) << c.what;

    // Moves, the Sent copy and sync share the one resolution.
    const MailboxListing exchange = cases[1].listing;
    // family_mailbox, sent_mailbox and family_destination reach the same names as the sync
    // resolution above.
    EXPECT_EQ(family_mailbox(spam_setting, "Spam", exchange)->remote_name, "Junk E-mail");
    EXPECT_EQ(sent_mailbox(spam_setting, exchange), "Sent Items");
    EXPECT_TRUE(family_destination(spam_setting, "Trash", exchange).listed);

    // Gmail's archive is All Mail by its flag alone: a label named Archive is not taken for it.
    const MailboxListing gmail_labels = {{"* LIST () \"/\" \"INBOX\"\r\n", "* LIST () \"/\" \"Archive\"\r\n"}, {}};
    // A listed "Archive" is ignored for gmail: its archive stays "[Gmail]/All Mail".
    for (const auto& p : resolve_mailbox_plans(mailbox_plans(gmail()), gmail_labels)) {
        if (p.family == "Archive") {
            EXPECT_EQ(p.remote_name, "[Gmail]/All Mail");
        }
    }
}

// Where no mailbox is marked, a name is looked for as the server lists it: a name listed only in another
// letter case is used in the server's spelling by sync, moves and the Sent copy alike, and a name listed
// only as a parent (\Noselect) or as no mailbox at all (\NonExistent) is passed over for one that holds
// mail. Servers that compare names with case refuse the settings' spelling ([TRYCREATE]).
TEST(UsualNames, ANameIsTakenAsListedAndOnlyWhereItCanBeSelected) {
    struct Case {
        const char* what;
        const char* spam_setting;
        MailboxListing listing;
        std::vector<std::string> keys;
        // spam_exists is false only where no selectable spam mailbox is listed, so sync skips spam
        // and a move into it is not marked as listed.
        bool spam_exists = true;
    };
    const Lines courier_namespace = {"* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL\r\n"};
    // A name listed only in another case is used in the server's spelling and keyed "Spam::JUNK".
    // When the exact spelling is also listed it wins and keeps the plain key. The settings' name
    // in any case comes before a usual name. \Noselect and \NonExistent entries are passed over
    // for a selectable one, including one inside the namespace or in another case; if nothing is
    // selectable, the settings' name stays.
    const Case cases[] = {
        {"the settings' name listed only in capitals", "Junk",
         {{"* LIST () \"/\" \"INBOX\"\r\n", "* LIST () \"/\" \"JUNK\"\r\n", "* LIST () \"/\" \"SENT\"\r\n"}, {}},
         {"INBOX=INBOX", "Sent::SENT=SENT", "Drafts=Drafts", "Archive=Archive", "Spam::JUNK=JUNK", "Trash=Trash"}},
        {"the settings' name as written before the same name in another case", "Junk",
         {{"* LIST () \"/\" \"INBOX\"\r\n", "* LIST () \"/\" \"JUNK\"\r\n", "* LIST () \"/\" \"Junk\"\r\n"}, {}},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive=Archive", "Spam=Junk", "Trash=Trash"}},
        {"the settings' name in lower case before a usual name", "Junk",
         {{"* LIST () \"/\" \"INBOX\"\r\n", "* LIST () \"/\" \"junk\"\r\n", "* LIST () \"/\" \"Spam\"\r\n"}, {}},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive=Archive", "Spam::junk=junk", "Trash=Trash"}},
        {"a usual name in lower case", "Bulk",
         {{"* LIST () \"/\" \"INBOX\"\r\n", "* LIST () \"/\" \"junk\"\r\n", "* LIST () \"/\" \"trash\"\r\n"}, {}},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive=Archive", "Spam::junk=junk", "Trash::trash=trash"}},
        {"a top-level Junk that is only a parent, beside the real INBOX.Junk", "Junk",
         {{"* LIST () \".\" \"INBOX\"\r\n", "* LIST (\\Noselect \\HasChildren) \".\" \"Junk\"\r\n",
           "* LIST () \".\" \"Junk.Old\"\r\n", "* LIST () \".\" \"INBOX.Junk\"\r\n"},
          courier_namespace},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive=Archive", "Spam::INBOX.Junk=INBOX.Junk", "Trash=Trash"}},
        {"Junk that does not exist, beside a real Spam", "Junk",
         {{"* LIST () \"/\" \"INBOX\"\r\n", "* LIST (\\NonExistent) \"/\" \"Junk\"\r\n", "* LIST () \"/\" \"Spam\"\r\n"}, {}},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive=Archive", "Spam::Spam=Spam", "Trash=Trash"}},
        {"a usual name that is only a parent, in another case than a real one", "Bulk",
         {{"* LIST () \"/\" \"INBOX\"\r\n", "* LIST (\\Noselect) \"/\" \"Junk\"\r\n", "* LIST () \"/\" \"JUNK\"\r\n"}, {}},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive=Archive", "Spam::JUNK=JUNK", "Trash=Trash"}},
        {"nothing that can be selected: the settings' name stays", "Junk",
         {{"* LIST () \"/\" \"INBOX\"\r\n", "* LIST (\\Noselect) \"/\" \"Junk\"\r\n",
           "* LIST (\\NonExistent) \"/\" \"Spam\"\r\n"},
          {}},
         {"INBOX=INBOX", "Sent=Sent", "Drafts=Drafts", "Archive=Archive", "Spam=Junk", "Trash=Trash"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const pelso::Account a = account("custom", "Archive", c.spam_setting);
        // Index 1 of the keys is Sent and index 4 is Spam, following the fixed order of
        // mailbox_plans.
        const std::vector<MailboxPlan> resolved = resolve_mailbox_plans(mailbox_plans(a), c.listing);
        EXPECT_EQ(keys(resolved), c.keys);
        // Sync selects each resolved family it finds listed, under the same name.
        const std::vector<std::string> synced = keys(listed_mailbox_plans(resolved, c.listing.list_lines));
        // The spam key appears exactly once among the synced plans when it exists and not at all
        // otherwise.
        EXPECT_EQ(std::count(synced.begin(), synced.end(), c.keys[4]), c.spam_exists ? 1 : 0);
        // A move into spam goes where sync finds it, and names the same mailbox.
        const FamilyDestination moved = family_destination(a, "Spam", c.listing);
        // The move's destination has the same key and remote name as the resolved spam plan.
        EXPECT_EQ(moved.plan.mailbox + "=" + moved.plan.remote_name, c.keys[4]);
        EXPECT_EQ(moved.listed, c.spam_exists);
        // The Sent copy too.
        EXPECT_EQ(sent_mailbox(a, c.listing), resolved[1].remote_name);
    }

    // A name that is only a parent is no reason not to look inside the namespace.
    EXPECT_TRUE(needs_personal_namespace(mailbox_plans(account("custom", "Archive", "Junk")),
                                         {"* LIST () \".\" \"INBOX\"\r\n", "* LIST (\\Noselect) \".\" \"Junk\"\r\n",
                                          "* LIST () \".\" \"Sent\"\r\n", "* LIST () \".\" \"Drafts\"\r\n",
                                          "* LIST () \".\" \"Archive\"\r\n", "* LIST () \".\" \"Trash\"\r\n"}));
}
