#include "wire/protocol/command_tag.hpp"

namespace zun::wire {

namespace {

// Whether `tag` starts with the whole word `word`: the tag ends there, or a
// blank or its NUL follows ("DROP TABLE", "DISCARD ALL", "DEALLOCATE").
bool first_word_is(std::string_view tag, std::string_view word) noexcept {
    if (!tag.starts_with(word)) return false;
    return tag.size() == word.size() || tag[word.size()] == ' ' || tag[word.size()] == '\0';
}

}  // namespace

CommandTagEffect command_tag_effect(std::string_view tag) noexcept {
    if (tag.empty()) return CommandTagEffect::None;
    bool stale = false;
    switch (tag.front()) {
        case 'A':
            stale = first_word_is(tag, "ALTER");
            break;
        case 'C':
            if (first_word_is(tag, "COMMIT")) return CommandTagEffect::Commits;
            stale = first_word_is(tag, "CREATE");
            break;
        case 'D':
            stale = first_word_is(tag, "DROP") || first_word_is(tag, "DISCARD") || first_word_is(tag, "DEALLOCATE");
            break;
        case 'R':
            return first_word_is(tag, "ROLLBACK") ? CommandTagEffect::RollsBack : CommandTagEffect::None;
        default:
            break;
    }
    return stale ? CommandTagEffect::StatementsStale : CommandTagEffect::None;
}

}  // namespace zun::wire
