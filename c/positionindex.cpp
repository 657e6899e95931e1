// TEMPORARY stand-in
#include "c/positionindex.h"
#include <map>
#include <vector>
#include <algorithm>
struct E { uint64_t k; void* v; };
static std::vector<E>& vec(const PositionIndex* p) { static std::map<const PositionIndex*, std::vector<E>> m; return m[p]; }
PositionIndex::PositionIndex() {}
PositionIndex::~PositionIndex() { vec(this).clear(); }
uint32_t PositionIndex::count() const { return vec(this).size(); }
uint32_t PositionIndex::find(uint64_t key, bool* found, void** value) const {
  auto& v = vec(this); auto it = std::lower_bound(v.begin(), v.end(), key, [](const E& e, uint64_t k){return e.k<k;});
  *found = it != v.end() && it->k == key; if (*found && value) *value = it->v; return it - v.begin(); }
RC PositionIndex::insert(uint64_t key, void* value) { bool f; uint32_t r = find(key, &f, nullptr); vec(this).insert(vec(this).begin()+r, E{key,value}); return RC_SUCCESS; }
void* PositionIndex::valueAt(uint32_t rank, uint64_t* key) const { if (key) *key = vec(this)[rank].k; return vec(this)[rank].v; }
void PositionIndex::replaceAt(uint32_t rank, void* value) { vec(this)[rank].v = value; }
void PositionIndex::removeAt(uint32_t rank) { vec(this).erase(vec(this).begin()+rank); }
void PositionIndex::clear() { vec(this).clear(); }
