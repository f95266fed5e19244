#include "torrent-helper/startup.hpp"
#include "torrent-helper/transfer_run.hpp"

// Started by kuv-torrent (exec, same arguments) for every transfer; it can
// also be run by itself and then behaves exactly like kuv-torrent.
int main(int argc, char** argv) {
  return kuv::torrent::runHelper(argc, argv, kuv::torrent::runTransfer, nullptr);
}
