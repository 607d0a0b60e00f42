#pragma once

#include <string>

namespace vellumate::batch {

// The page at / of the service: choose documents and image options, convert each with a POST to
// /convert, download the TIFFs. Self-contained (no outside scripts or styles).
const std::string& UploadPageHtml();

}  // namespace vellumate::batch
