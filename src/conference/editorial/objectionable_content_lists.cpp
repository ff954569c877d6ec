// The fixed lists behind ObjectionableContentFilter: offensive English
// words and slurs, matched whole, and stems whose every continuation is
// offensive. Lower-case ASCII only (the filter folds before it compares);
// a word never begins with a stem, so each entry is reachable on its own.
#include <array>
#include <string_view>

#include "conference/editorial/objectionable_content_filter.hpp"

namespace qel::conference {

namespace {

constexpr std::array<std::string_view, 44> kBlockedWords{
    "ass",    "arse",    "asshole", "arsehole", "bastard",  "bollocks", "boner",   "bugger", "crap",
    "cock",   "cocks",   "dick",    "dicks",    "dickhead", "dildo",    "douche",  "dyke",   "fag",
    "fags",   "jackass", "jizz",    "nigger",   "nigga",    "niggers",  "prick",   "pussy",  "piss",
    "pissed", "retard",  "slut",    "sluts",    "spic",     "kike",     "wetback", "gook",   "tranny",
    "twat",   "tits",    "titty",   "boobs",    "cum",      "cumshot",  "wop",     "coon"};

constexpr std::array<std::string_view, 13> kBlockedStems{"fuck",    "shit",    "cunt",     "bitch",   "whore",
                                                         "wank",    "motherf", "cocksuck", "masturb", "bullshit",
                                                         "dipshit", "faggot",  "skank"};

}  // namespace

std::span<const std::string_view> ObjectionableContentFilter::blockedWords() { return kBlockedWords; }

std::span<const std::string_view> ObjectionableContentFilter::blockedStems() { return kBlockedStems; }

}  // namespace qel::conference
