// The run from COM start-up to exit status, with fake Windows calls and a fake
// processor. Each fake call writes a line to standard output, so the captured
// stream is the transcript of the run: calls and summary lines in their order.

#include "fake_processor.h"
#include "run_quillfen.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// A copy of what TaskDialogIndirect was given, taken during the call.
struct dialog_seen {
    TASKDIALOGCONFIG config;
    std::string window_title;
    std::string main_instruction;
    std::string content;
    std::string expanded_information;
    std::string expanded_control_text;
    std::string collapsed_control_text;
};

struct fake_windows {
    HRESULT co_initialize_status = S_OK;
    HRESULT dialog_status = S_OK;
    std::optional<dialog_seen> dialog;
};

// The platform's calls take no context, so the fakes share this one record.
fake_windows& fake()
{
    static fake_windows state;
    return state;
}

HRESULT WINAPI fake_co_initialize_ex(LPVOID reserved, DWORD concurrency_model)
{
    std::printf("[CoInitializeEx reserved=%s model=%lu]\n", reserved ? "set" : "null",
                static_cast<unsigned long>(concurrency_model));
    return fake().co_initialize_status;
}

void WINAPI fake_co_uninitialize()
{
    std::printf("[CoUninitialize]\n");
}

int WINAPI fake_message_box(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    std::printf("[MessageBoxW owner=%s type=0x%x caption=\"%s\" text=\"%s\"]\n",
                owner ? "set" : "null", type, narrow(caption).c_str(), narrow(text).c_str());
    return IDOK;
}

HRESULT WINAPI fake_task_dialog_indirect(const TASKDIALOGCONFIG* config, int* button,
                                         int* radio_button, BOOL* verification_checked)
{
    std::printf("[TaskDialogIndirect button=%s radio=%s verification=%s]\n",
                button ? "out" : "null", radio_button ? "out" : "null",
                verification_checked ? "out" : "null");
    fake().dialog = dialog_seen{*config,
                                narrow(config->pszWindowTitle),
                                narrow(config->pszMainInstruction),
                                narrow(config->pszContent),
                                narrow(config->pszExpandedInformation),
                                narrow(config->pszExpandedControlText),
                                narrow(config->pszCollapsedControlText)};
    if (button != nullptr) *button = IDOK;
    return fake().dialog_status;
}

const windows_platform fake_platform{&fake_co_initialize_ex, &fake_co_uninitialize,
                                     &fake_message_box, &fake_task_dialog_indirect};

struct transcript {
    int status;
    std::string out;
    std::string err;
};

transcript run_with(const char* processor, HRESULT co_initialize_status, HRESULT dialog_status)
{
    fake() = fake_windows{co_initialize_status, dialog_status, std::nullopt};
    fake_processor cpu = make_scripted_processor(processor);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    transcript t{};
    t.status = run_quillfen(fake_platform, instructions_of(cpu));
    std::fflush(stdout);
    t.err = testing::internal::GetCapturedStderr();
    t.out = testing::internal::GetCapturedStdout();
    return t;
}

const std::string com_opened = "[CoInitializeEx reserved=null model=6]\n";
const std::string dialog_shown = "[TaskDialogIndirect button=out radio=null verification=null]\n";
const std::string com_closed = "[CoUninitialize]\n";

const std::string avx512f_summary = scripted_console_summary("avx512f_supported");
const std::string no_avx_summary = scripted_console_summary("avx_not_supported");

// What the fake MessageBoxW writes for a failure of boxes.tsv, MB_OK with
// MB_ICONERROR (0x10) or MB_ICONWARNING (0x30), and the line on standard error
// with the failed call's status.
std::string box_shown(const char* failure)
{
    const fixture_row box = find_row(read_data("boxes.tsv", boxes_columns), failure);
    return std::string("[MessageBoxW owner=null type=") +
           (box.fields[2] == "error" ? "0x10" : "0x30") + " caption=\"" + box.fields[1] +
           "\" text=\"" + box.fields[3] + "\"]\n";
}
std::string error_line(const char* failure, const char* status)
{
    const fixture_row box = find_row(read_data("boxes.tsv", boxes_columns), failure);
    return fill(box.fields[4], {{"status", status}});
}

struct run_case {
    const char* name;
    const char* processor;
    // The row of boxes.tsv the run meets, or "".
    const char* failure;
    HRESULT co_initialize_status;
    HRESULT dialog_status;
    std::string out;
    std::string err;
    int status;
};

// One row per case: kept as a table.
// clang-format off
const run_case run_cases[] = {
    {"normal_run", "avx512f_supported", "", S_OK, S_OK,
     com_opened + dialog_shown + avx512f_summary + com_closed, "", 0},
    {"com_already_open", "avx512f_supported", "", S_FALSE, S_OK,
     com_opened + dialog_shown + avx512f_summary + com_closed, "", 0},
    {"machine_without_avx", "avx_not_supported", "", S_OK, S_OK,
     com_opened + dialog_shown + no_avx_summary + com_closed, "", 0},
    {"com_in_another_mode", "avx512f_supported", "com_failed", RPC_E_CHANGED_MODE, S_OK,
     com_opened + box_shown("com_failed"), error_line("com_failed", "80010106"), 1},
    {"com_out_of_memory", "avx512f_supported", "com_failed", E_OUTOFMEMORY, S_OK,
     com_opened + box_shown("com_failed"), error_line("com_failed", "8007000e"), 1},
    {"leaf1_unavailable", "leaf1_unavailable", "leaf1_unavailable", S_OK, S_OK,
     com_opened + box_shown("leaf1_unavailable") + com_closed, "", 1},
    {"dialog_fails", "avx512f_supported", "dialog_failed", S_OK, E_OUTOFMEMORY,
     com_opened + dialog_shown + box_shown("dialog_failed") + avx512f_summary + com_closed,
     error_line("dialog_failed", "8007000e"), 0},
};
// clang-format on

void PrintTo(const run_case& c, std::ostream* out)
{
    *out << c.name;
}

class run_outcome : public testing::TestWithParam<run_case> {};

TEST_P(run_outcome, calls_writes_and_exit_status)
{
    const run_case& c = GetParam();
    const transcript t = run_with(c.processor, c.co_initialize_status, c.dialog_status);
    const fixture_row processor =
        find_row(read_data("scripted_processors.tsv", scripted_processors_columns), c.processor);
    const std::string texts_from =
        processor.where + "; " + text_at(read_data("console.tsv", texts_columns), "summary").where +
        (processor.fields[8] == "-"
             ? ""
             : "; " + find_row(read_data("verdicts.tsv", verdicts_columns), processor.fields[8])
                          .where) +
        (*c.failure ? "; " + find_row(read_data("boxes.tsv", boxes_columns), c.failure).where : "");
    EXPECT_EQ(t.out, c.out) << "texts from " << texts_from;
    EXPECT_EQ(t.err, c.err) << "texts from " << texts_from;
    EXPECT_EQ(t.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(table, run_outcome, testing::ValuesIn(run_cases),
                         [](const testing::TestParamInfo<run_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

struct dialog_case {
    const char* name;
    const char* processor;
    avx_support support;
    ULONG_PTR icon_identifier;
};

// One row per case: kept as a table.
// clang-format off
const dialog_case dialog_cases[] = {
    {"information", "avx512f_supported", {true, true, true}, 0xFFFD},  // TD_INFORMATION_ICON
    {"error", "avx_not_supported", {false, false, false}, 0xFFFE},  // TD_ERROR_ICON
};
// clang-format on

void PrintTo(const dialog_case& c, std::ostream* out)
{
    *out << c.name;
}

class dialog_record : public testing::TestWithParam<dialog_case> {};

TEST_P(dialog_record, has_every_field_of_the_results_dialog)
{
    const dialog_case& c = GetParam();
    // Its texts, byte for byte, are the report tests' concern; the dialog must show them.
    const check_report report = build_check_report(c.support);
    const transcript t = run_with(c.processor, S_OK, S_OK);
    const fixture texts = read_data("dialog.tsv", texts_columns);
    ASSERT_TRUE(fake().dialog.has_value());
    const dialog_seen& seen = *fake().dialog;
    const TASKDIALOGCONFIG& config = seen.config;

    EXPECT_EQ(config.cbSize, 160U);
    EXPECT_EQ(config.hwndParent, nullptr);
    EXPECT_EQ(config.hInstance, nullptr);
    EXPECT_EQ(config.dwFlags, 0x1008);
    EXPECT_EQ(config.dwCommonButtons, 0x0001);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(config.pszMainIcon), c.icon_identifier);
    EXPECT_EQ(seen.content, narrow(report.summary));
    EXPECT_EQ(config.cButtons, 0U);
    EXPECT_EQ(config.pButtons, nullptr);
    EXPECT_EQ(config.nDefaultButton, 0);
    EXPECT_EQ(config.cRadioButtons, 0U);
    EXPECT_EQ(config.pRadioButtons, nullptr);
    EXPECT_EQ(config.nDefaultRadioButton, 0);
    EXPECT_EQ(config.pszVerificationText, nullptr);
    EXPECT_EQ(seen.expanded_information, narrow(report.conclusion));
    for (const auto& [shown, part] :
         {std::pair{seen.window_title, "window_title"},
          std::pair{seen.main_instruction, "main_instruction"},
          std::pair{seen.expanded_control_text, "expanded_control"},
          std::pair{seen.collapsed_control_text, "collapsed_control"}}) {
        const fixture_text text = text_at(texts, part);
        EXPECT_EQ(shown, text.text) << part << ", " << text.where;
    }
    EXPECT_EQ(config.pszFooterIcon, nullptr);
    EXPECT_EQ(config.pszFooter, nullptr);
    EXPECT_EQ(config.pfCallback, nullptr);
    EXPECT_EQ(config.lpCallbackData, 0);
    EXPECT_EQ(config.cxWidth, 0U);
    EXPECT_EQ(t.status, 0);
}

INSTANTIATE_TEST_SUITE_P(severity, dialog_record, testing::ValuesIn(dialog_cases),
                         [](const testing::TestParamInfo<dialog_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
