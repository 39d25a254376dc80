#pragma once
// The records as clients read them, in answers and in events alike.
#include "json.hpp"
#include "store.hpp"

namespace quillet {

Json document_json(const DocumentRecord& d);
// A version as lists show it (no text) or with its text.
Json version_json(const DocumentVersion& v, bool with_content);
Json clipboard_json(const ClipboardRecord& c);
Json feedback_json(const FeedbackRecord& f, bool with_account = false);

}  // namespace quillet
