#pragma once

// The statements that create the database layout. Each is guarded (IF NOT EXISTS) unless noted, so
// running them again over an existing database leaves it unchanged.

#include <array>
#include <string_view>

namespace pelso::schema {

// Tables, the full-text index in its older form over body_text with its three triggers, and the
// indexes that come with the tables, in creation order.
extern const std::array<std::string_view, 28> kCreationList;

// The triggers that refuse rows of removed accounts, in creation order.
extern const std::array<std::string_view, 13> kAccountDeletionGuards;

// Indexes earlier layouts made that no query needs: the staged items' primary key already orders each
// generation's UIDs both ways, and every write paid for the copy.
extern const std::array<std::string_view, 1> kRetiredIndexes;

// The backfill indexes hold only the rows still waiting for their scan: rows written since are scanned
// when written, so a sync adds nothing to them.
extern const std::string_view kRecipientHeaderBackfillIndex;
// The rows whose snippet may still be base64 text, as the sync's backlog test selects them; its
// condition is the query's own, word for word, so the query reads these entries alone.
extern const std::string_view kEncodedSnippetBacklogIndex;
// Every message in search order, with the columns the search filters on: a search walks it newest first.
extern const std::string_view kSearchOrderIndex;
// messages_account_thread, messages_smart_representative, messages_thread_flagged,
// messages_thread_unread, messages_threading_backfill.
extern const std::array<std::string_view, 5> kThreadingIndexes;

// The full-text index in its final form over snippet and its triggers; plain CREATE, run once by the
// catalogue step after the older forms are dropped. The update trigger names the indexed columns, so an
// update of flags or thread keys leaves the index alone.
extern const std::string_view kFinalFullTextTable;
extern const std::array<std::string_view, 3> kFinalFullTextTriggers;

}  // namespace pelso::schema
