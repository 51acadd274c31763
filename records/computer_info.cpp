/*
 * Emits the JSON codecs for the computer_info reply; each extern declaration in the header needs
 * its line here to link.
 */
#include "records/computer_info.h"

namespace tolvar::base::json {
template struct EnumCodec<records::SessionPlatform>;
template struct EnumCodec<records::SupportLevel>;
template struct RecordCodec<records::ComputerInfo>;
template struct RecordCodec<records::ScreenRect>;
template struct RecordCodec<records::MonitorInfo>;
template struct RecordCodec<records::ComputerInfoReply>;
}  // namespace tolvar::base::json
