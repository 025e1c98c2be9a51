#pragma once
// The column weights bm25 ranks the memories' full-text index by (title, content, tool_name,
// type, project, topic_key), written once: every ranked statement, the ranking outside SQL, the
// tests and the benchmarks take them from here.

#include <string_view>

// The searches' weights, as the arguments after the index's name; spelt as a macro too, for the
// statements written as one literal.
#define VELTO_RANK_WEIGHTS_SQL "5.0, 0.5, 0.0, 0.0, 0.0, 3.0"
// A relation candidate's: every column weighs 1 but the project's.
#define VELTO_CANDIDATE_RANK_WEIGHTS_SQL "1.0, 1.0, 1.0, 1.0, 0.0, 1.0"

namespace velto::search {

// The column weights of a ranked query, spelt as the SQL arguments after the index's name: only a
// constant converts to one, so no outside text becomes part of the statement.
class RankWeights {
 public:
  consteval RankWeights(const char* sql) : sql_(sql) {}
  constexpr std::string_view sql() const { return sql_; }

 private:
  std::string_view sql_;
};

inline constexpr RankWeights kSearchRankWeights = VELTO_RANK_WEIGHTS_SQL;
inline constexpr RankWeights kCandidateRankWeights = VELTO_CANDIDATE_RANK_WEIGHTS_SQL;

}  // namespace velto::search
