// dialog.open and dialog.save over GtkFileChooserNative: shown without a
// nested loop, answered from its response signal with the chosen path, a
// list of paths for a multiple choice, or null when cancelled. Each belongs
// to the window whose page asked for it and goes with that window.

#include <fmt/format.h>

#include <list>
#include <optional>
#include <vector>

#include "shell_impl.hpp"
#include "tarvo/json/json.hpp"
#include "tarvo/json/read.hpp"
#include "tarvo/json/record.hpp"
#include "tarvo/shell/args.hpp"
#include "tarvo/shell/operations.hpp"

namespace tarvo::shell {

namespace {

// One file-type filter from the page: the name the chooser shows and the extensions it matches.
struct Filter {
  std::string name;
  std::vector<std::string> extensions;
};

// Codec for one filter object: "name" must be a string and "extensions" a list of strings.
constexpr auto kFilter = json::record<Filter>(
    "DialogFilter", json::field("name", &Filter::name, json::codec::string),
    json::field("extensions", &Filter::extensions, json::codec::list(json::codec::string)));

// The whole "filters" value must be a list of filter records; one bad element fails the read.
Result<std::vector<Filter>, json::JsonError> read_filters(const json::JsonValue& v) {
  return json::codec::list(json::codec::record<kFilter>).read(v);
}

struct Options {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  bool directory = false;
  bool multiple = false;
  std::vector<Filter> filters;
};

// Any argument that is present but of the wrong type rejects the call with the reader's error.
// "directory" and "multiple" are read only when open is true, so for dialog.save they stay false
// whatever the page sends.
Result<Options, std::string> read_options(const Invocation& call, bool open) {
  Options o;
  auto title = take_optional_arg(call.command, call.args, "title", json::read_string);
  if (!title) return tarvo::unexpected(std::move(title.error()));
  o.title = std::move(*title);
  auto path = take_optional_arg(call.command, call.args, "default_path", json::read_string);
  if (!path) return tarvo::unexpected(std::move(path.error()));
  o.default_path = std::move(*path);
  auto filters = take_optional_arg(call.command, call.args, "filters", read_filters);
  if (!filters) return tarvo::unexpected(std::move(filters.error()));
  // The outer result has already been checked; the inner optional is empty when the page sent no
  // "filters", leaving the list empty.
  if (*filters) o.filters = std::move(**filters);
  if (open) {
    auto directory = take_optional_arg(call.command, call.args, "directory", json::read_bool);
    if (!directory) return tarvo::unexpected(std::move(directory.error()));
    o.directory = directory->value_or(false);
    auto multiple = take_optional_arg(call.command, call.args, "multiple", json::read_bool);
    if (!multiple) return tarvo::unexpected(std::move(multiple.error()));
    o.multiple = multiple->value_or(false);
  }
  return o;
}

// The dialog's end: it leaves its window's list, and the reference that
// made it goes.
void forget(FileDialog& open) {
  // The dialog pointer and the list are taken first, because remove_if destroys the FileDialog
  // that open refers to, and open must not be used after it.
  GtkFileChooserNative* dialog = open.dialog;
  std::list<FileDialog>& dialogs = open.window->dialogs;
  // Matching by address removes exactly this entry, even if two entries hold equal values.
  dialogs.remove_if([&](const FileDialog& each) { return &each == &open; });
  g_object_unref(dialog);
}

// The reply is always one JSON text. Any response other than accept, including cancel and close,
// gives null. A multiple choice gives an array of file names in GTK's order, and otherwise the
// reply is a single string.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto& open = *static_cast<FileDialog*>(data);
  std::string out;
  if (response != GTK_RESPONSE_ACCEPT) {
    out = "null";
  } else if (open.multiple) {
    json::JsonWriter writer(out, json::JsonLayout::Compact);
    writer.begin_array();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      writer.write_string(static_cast<const char*>(f->data));
    }
    g_slist_free_full(files, g_free);
    writer.end_array();
  } else {
    gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (file != nullptr) {
      json::append_json_string(out, file);
      g_free(file);
    } else {
      out = "null";  // a choice outside the local file system
    }
  }
  // The reply must be resolved before forget, since forget destroys the FileDialog that owns it.
  open.reply.resolve_json(std::move(out));
  forget(open);
}

void show_dialog(Shell& shell, Invocation&& call, const Caller& caller, bool open) {
  auto options = read_options(call, open);
  if (!options) return call.reply.reject(std::move(options.error()));
  // Options are checked before the window, so a bad argument is reported even when the caller's
  // window is gone.
  ShellWindow* parent = shell.window_by_label(caller.window);
  if (parent == nullptr) {
    return call.reply.reject(fmt::format("window `{}` not found", caller.window));
  }
  // Save always uses the save action; open picks folder selection when "directory" is true and
  // file opening otherwise.
  GtkFileChooserAction action = !open                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : options->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = options->title ? options->title->c_str() : (open ? "Open" : "Save");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title, parent->window, action,
                                                             open ? "_Open" : "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, open && options->multiple);
  if (!open) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const Filter& f : options->filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      // The extension "*" matches every name; any other, such as "png", becomes "*.png".
      std::string pattern = ext == "*" ? "*" : "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  // An existing directory only sets the starting folder. For open, any other path is preselected
  // as a file. For save, the path is split: its parent becomes the folder only if that parent is a
  // directory, and its last part fills in the name.
  if (options->default_path) {
    const std::string& path = *options->default_path;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (open) {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    } else {
      auto dir = paths::dirname(path);
      if (dir && g_file_test(dir->c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, dir->c_str());
      }
      auto name = paths::basename(path, std::nullopt);
      if (name) gtk_file_chooser_set_current_name(chooser, name->c_str());
    }
  } else {
    // Without a path from the page the chooser starts in the working
    // directory. GTK's own chooser would start on its recent files, where a
    // typed path (or Ctrl+L) gives the keyboard focus to a location entry
    // that is not realized yet: the next key makes GTK report a critical.
    gchar* here = g_get_current_dir();
    gtk_file_chooser_set_current_folder(chooser, here);
    g_free(here);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // std::list keeps each element's address fixed while other dialogs are added or removed, which
  // the &shown handed to the signal below relies on.
  FileDialog& shown = parent->dialogs.emplace_back(
      FileDialog{parent, dialog, std::move(call.reply), open && options->multiple});
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), &shown);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

// Closes every dialog still open on a window that is going away. Disconnecting first keeps
// on_response from running for the entry being removed. Each pass removes the front entry through
// forget, so the loop ends when the list is empty.
void close_dialogs(ShellWindow& w) {
  while (!w.dialogs.empty()) {
    FileDialog& open = w.dialogs.front();
    g_signal_handlers_disconnect_by_data(open.dialog, &open);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open.dialog));
    forget(open);
  }
}

// Both lambdas hold the shell by reference, so the shell must outlive every call the router makes
// to them.
void offer_dialog_operations(Router& router, Shell& shell) {
  router.offer("dialog.open", [&shell](Invocation&& call, const Caller& caller) {
    show_dialog(shell, std::move(call), caller, true);
  });
  router.offer("dialog.save", [&shell](Invocation&& call, const Caller& caller) {
    show_dialog(shell, std::move(call), caller, false);
  });
}

}  // namespace tarvo::shell
