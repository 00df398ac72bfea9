#include "files.h"

bool OpenExistingFile(const std::string& name, OpenedFile& opened) {
  opened.file = platform::OpenExisting(name);
  if (!opened.file.IsOpen())
    return false;
  // One look for all it tells; a file whose size the system cannot tell counts as empty.
  platform::FileFacts facts;
  platform::Examine(opened.file, facts);
  opened.size = facts.size;
  opened.device_size = facts.device_size;
  opened.stream = facts.stream;
  opened.device = facts.device;
  return true;
}

bool DestinationExists(const std::string& name) {
  return platform::EntryExists(name);
}

namespace {

Outcome NotMade(const std::string& name) {
  int error = platform::LastError();
  // Where it is made under its name, another file (or a directory) may have taken that name
  // since it was looked at: nothing of the run is written yet.
  if (platform::IsNameTaken(error)) {
    Cause cause = platform::IsDirectory(name) ? Cause::kIsDirectory : Cause::kNameTakenFirst;
    return Outcome::Because(Ending::kWriteFailed, cause, error);
  }
  return Outcome::System(Ending::kWriteFailed, error);
}

}  // namespace

Outcome MakeFresh(const std::string& name, bool unnamed_only, platform::FreshFile& made,
                  bool held) {
  made = platform::CreateFresh(name, unnamed_only, held);
  // Only a file with no name at all will do: any other is given up at once.
  if (unnamed_only && !(made.file.IsOpen() && made.passing.empty() && !made.under_name)) {
    platform::Discard(made);
    made.file.Close();
    return Outcome::Ended(Ending::kWriteFailed);
  }
  if (made.file.IsOpen() || (held && made.under_name))
    return {};
  return NotMade(name);
}

Outcome MakeHeldFresh(platform::FreshFile& made) {
  if (platform::MakeUnderName(made))
    return {};
  made.under_name = false;
  return NotMade(made.name);
}
