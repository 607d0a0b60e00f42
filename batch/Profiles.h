#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace vellumate::batch {

// A named combination of the image options, for the outputs the usual receiving systems take.
// Options given on the command line override a profile's values whatever their order.
struct Profile {
    const char* name;
    const char* mode;      // as --mode
    int dpi;               // as --dpi
    const char* compress;  // as --compress
    const char* summary;   // one line of --help
    const char* fax = "";  // as --fax (then dpi means nothing); "": pages at dpi
    bool split = false;    // as --split-pages
};

// Every profile, in the order --help lists them.
const QStringList& ProfileNames();
// The profile of that name, or nothing.
std::optional<Profile> FindProfile(const QString& name);

}  // namespace vellumate::batch
