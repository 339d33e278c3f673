#ifndef VANTOREL_HUB_DASHBOARD_CATALOGUE_H_
#define VANTOREL_HUB_DASHBOARD_CATALOGUE_H_

// Every fixed text and limit of hub/dashboard: error texts as callers and
// tests see them byte for byte, wire values, and the bounds the code
// enforces. Named once here and used by name everywhere else.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantorel::hub::dashboard {

// dashboard
inline constexpr std::string_view kLifecycleOpen = "open";
inline constexpr std::string_view kLifecycleEnded = "ended";
// dashboard
// Most sources tracked in the activity table.
inline constexpr size_t kMaxActivitySources = 500;
// Most approval bytes of one report.
inline constexpr size_t kMaxApproval = 1024;
// Windows of one dashboard.
inline constexpr size_t kDashboardSources = 50;
inline constexpr size_t kPreviewScan = 500;
inline constexpr size_t kPreviews = 3;
inline constexpr size_t kDashboardClaims = 50;
inline constexpr char kPhaseUnknown[] = "unknown";
inline constexpr char kFresh[] = "fresh";
inline constexpr char kStale[] = "stale";
inline constexpr char kFreshnessUnknown[] = "unknown";
inline constexpr char kReportRequired[] =
    "sequence and explicit status capture approval required";
inline constexpr char kInvalidPhase[] = "invalid phase";
inline constexpr char kInvalidLifecycle[] = "invalid lifecycle";
inline constexpr char kOutOfOrder[] = "ACTIVITY_OUT_OF_ORDER";
inline constexpr char kWindowLimit[] = "ACTIVITY_WINDOW_LIMIT";
// The notes that open every dashboard's gaps, in this order.
inline constexpr const char* kFixedNotes[] = {
    "最近 50 个来源快照，每个最多 3 条获准原文预览；完整内容可按证据分页回读。",
    ("未收到显式活动上报时状态未知；超过 60 "
     "秒未上报标记陈旧，不推断完成。工具参数、结果和 thinking 未采集。"),
    "慢记忆按最近 50 个候选/已确认记录检查全部依赖；人工确认不等于用户决策。",
};
inline constexpr char kGapSourceWindow[] =
    "SOURCE_WINDOW_LIMIT: older sources omitted";
// Followed by the source identifier.
inline constexpr char kGapMessageWindow[] = "MESSAGE_WINDOW_LIMIT: ";
inline constexpr char kGapMemoryWindow[] =
    "MEMORY_WINDOW_LIMIT: older claims omitted";

}  // namespace vantorel::hub::dashboard

#endif  // VANTOREL_HUB_DASHBOARD_CATALOGUE_H_
