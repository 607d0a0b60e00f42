/*
 * Holds the fixed table of profiles and looks them up by name. ProfileNames builds its list once,
 * on its first call, in table order. FindProfile scans the same table and returns a copy of the
 * first entry whose name matches exactly.
 */
#include "batch/Profiles.h"

#include <iterator>

namespace vellumate::batch {

namespace {

// One line per profile: a new one (fax, say) is one more line here.
constexpr Profile kProfiles[] = {
    {"archive", "bw", 300, "g4",
     "black and white, 300 dpi, Group 4: the multi-page TIFF document imaging and archive "
     "systems take"},
    {"ediscovery", "bw", 300, "g4",
     "black and white, 300 dpi, Group 4, one file a page: the images litigation review "
     "platforms load",
     "", true},
    {"fax", "bw", 300, "g3-2d", "TIFF Class F for fax gateways: 1728 pixels wide, 204 x 98 dpi",
     "normal"},
    {"fax-fine", "bw", 300, "g3-2d", "as fax at fine resolution, 204 x 196 dpi", "fine"},
    {"colour", "color", 300, "lzw", "every page in 24-bit colour, 300 dpi, lossless LZW"},
};

}  // namespace

const QStringList& ProfileNames() {
    // A function-local static is initialised once even when first reached from several threads, so
    // every caller shares the same list.
    static const QStringList names = [] {
        QStringList list;
        for (const Profile& profile : kProfiles) list << QString::fromLatin1(profile.name);
        return list;
    }();
    return names;
}

std::optional<Profile> FindProfile(const QString& name) {
    for (const Profile& profile : kProfiles) {
        // The comparison is exact and case-sensitive: "Archive" finds nothing.
        if (name == QLatin1String(profile.name)) return profile;
    }
    return std::nullopt;
}

}  // namespace vellumate::batch
