// Settings of the strategy module that are fixed when it is built.
#pragma once

// Sender address of the report e-mail that the host sends after a live run: the
// support mailbox. Set it for a build with
//   cmake -DQUORVEX_REPORT_SENDER=someone@example.org   (or, through pip,
//   --config-settings=cmake.define.QUORVEX_REPORT_SENDER=someone@example.org)
#ifndef QUORVEX_REPORT_SENDER
#define QUORVEX_REPORT_SENDER "support@quorvex.example"
#endif

namespace quorvex::config {
inline constexpr const char* report_sender = QUORVEX_REPORT_SENDER;
}
