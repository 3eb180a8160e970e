// Preloaded by bench/compare to time tamso-convert without durability:
// the difference to a normal run is what the fsync costs.
extern "C" {
int fsync(int) { return 0; }
int fdatasync(int) { return 0; }
}
