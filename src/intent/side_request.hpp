#pragma once

#include <cstdint>
#include <string_view>

#include "types/chat.hpp"

namespace wardline::intent {

// The small requests agents and editor chats send beside their main turns.
enum class SideKind : std::uint8_t {
  None,
  Title,          // a session's or chat's title
  TopicCheck,     // whether a new user message starts a new topic
  CommitMessage,  // a commit message for a diff
  Summary,        // a summary of a conversation or of a given text
  Rewording,      // a rewording of a given text or prompt
};

// "title", "topic check", "commit message", "summary", "rewording"; "" for None.
std::string_view side_kind_name(SideKind kind) noexcept;

// What an instruction asks for, read from the head of a system prompt (a chat
// system or developer message, the `instructions` of a Responses request, the
// `system` of a Messages request). Only the first kInstructionBytes are read:
// agents state a side request's task in the opening sentences.
SideKind read_instruction(std::string_view text) noexcept;

// What a user message asks for when it carries the instruction itself, before
// the text it hands over ("Please write a title for the following
// conversation: ...") or after it ("Given the conversation above, reply with
// a title"): its first and its last kInstructionBytes.
SideKind read_user_instruction(std::string_view text) noexcept;

// A request's side request: the instruction of its system and developer
// messages, else that of its last user message. Says nothing of the gates.
SideKind side_request(const types::ChatCompletionRequest& request) noexcept;

inline constexpr std::size_t kInstructionBytes = 480;

}  // namespace wardline::intent
