#pragma once

// The update-info answer: what the installer asks the update server for, and what the publishing
// tool writes below a web root for a static server to answer with. The answer is a JSON object
// whose member ZipUrlMember holds the package's address.

namespace UpdateInfo {

// The request's path on the update server ("/windows/update/updateInfo"); below a web root the
// answer is the file of that name.
inline constexpr char Path[] = "/windows/update/updateInfo";
inline constexpr char ZipUrlMember[] = "zipUrl";

} // namespace UpdateInfo
