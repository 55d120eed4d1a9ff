// Telnet refusal.
#pragma once

#include <cstdint>

/// Answers every option request in a received block with a refusal on
/// netsock; the block is left unchanged.
void answertelnet(const unsigned char* block, std::int32_t len);
