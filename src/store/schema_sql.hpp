/*
 * Holds the SQL that the baseline and the numbered steps run, as compile-time strings with no
 * logic of their own. For a file without a version the texts run as version-1 tables, repairs of
 * old table shapes, backfill, adopted-data script and pre-release fold. The numbered steps then
 * build on that result, and some are comment text whose work is done by a C++ function with a
 * smaller constant from here. Writes to observations reach the full-text tables through triggers,
 * so a change to an indexed column also touches the triggers and the index definitions that name
 * it.
 */
#pragma once
// Every schema text of the store, exactly as it runs. A released text is never edited: the schema
// grows by new numbered steps. trigger_sql reads the trigger definitions back out of these texts,
// so each trigger stands here from "CREATE TRIGGER <name> " to a line "END;".

#include <string_view>

namespace velto::store::schema::sql {

// Version-1 tables. On a legacy file the tables it already holds keep their old shape.
inline constexpr std::string_view kV1TableScript = R"sql(CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  directory TEXT NOT NULL,
  started_at TEXT NOT NULL DEFAULT (datetime('now')),
  ended_at TEXT,
  summary TEXT
);
CREATE TABLE IF NOT EXISTS observations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  sync_id TEXT,
  session_id TEXT NOT NULL,
  type TEXT NOT NULL,
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  tool_name TEXT,
  project TEXT,
  scope TEXT NOT NULL DEFAULT 'project',
  topic_key TEXT,
  normalized_hash TEXT,
  revision_count INTEGER NOT NULL DEFAULT 1,
  duplicate_count INTEGER NOT NULL DEFAULT 1,
  last_seen_at TEXT,
  pinned BOOLEAN NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  deleted_at TEXT,
  review_after TEXT,
  expires_at TEXT,
  embedding BLOB,
  embedding_model TEXT,
  embedding_created_at TEXT,
  FOREIGN KEY (session_id) REFERENCES sessions(id)
);
CREATE TABLE IF NOT EXISTS prompts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  sync_id TEXT,
  session_id TEXT NOT NULL,
  content TEXT NOT NULL,
  project TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (session_id) REFERENCES sessions(id)
);
CREATE TABLE IF NOT EXISTS prompt_deletions (
  sync_id TEXT PRIMARY KEY,
  session_id TEXT,
  project TEXT,
  deleted_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS sync_chunks (
  target_key TEXT NOT NULL DEFAULT 'local',
  chunk_id TEXT NOT NULL,
  imported_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (target_key, chunk_id)
);
CREATE TABLE IF NOT EXISTS sync_state (
  target_key TEXT PRIMARY KEY,
  lifecycle TEXT NOT NULL DEFAULT 'idle',
  last_enqueued_seq INTEGER NOT NULL DEFAULT 0,
  last_acked_seq INTEGER NOT NULL DEFAULT 0,
  last_pulled_seq INTEGER NOT NULL DEFAULT 0,
  consecutive_failures INTEGER NOT NULL DEFAULT 0,
  backoff_until TEXT,
  lease_owner TEXT,
  lease_until TEXT,
  reason_code TEXT,
  reason_message TEXT,
  last_error TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS sync_mutations (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  target_key TEXT NOT NULL,
  entity TEXT NOT NULL,
  entity_key TEXT NOT NULL,
  op TEXT NOT NULL,
  payload TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'local',
  project TEXT NOT NULL DEFAULT '',
  occurred_at TEXT NOT NULL DEFAULT (datetime('now')),
  acked_at TEXT,
  FOREIGN KEY (target_key) REFERENCES sync_state(target_key)
);
CREATE TABLE IF NOT EXISTS memory_relations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  sync_id TEXT NOT NULL UNIQUE,
  source_id TEXT,
  target_id TEXT,
  relation TEXT NOT NULL DEFAULT 'pending',
  reason TEXT,
  evidence TEXT,
  confidence REAL,
  judgment_status TEXT NOT NULL DEFAULT 'pending',
  marked_by_actor TEXT,
  marked_by_kind TEXT,
  marked_by_model TEXT,
  session_id TEXT,
  superseded_at TEXT,
  superseded_by_relation_id INTEGER REFERENCES memory_relations(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS sync_enrolled_projects (
  project TEXT PRIMARY KEY,
  enrolled_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS sync_deferred_mutations (
  sync_id TEXT PRIMARY KEY,
  entity TEXT NOT NULL,
  payload TEXT NOT NULL,
  apply_status TEXT NOT NULL DEFAULT 'deferred',
  retry_count INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  last_attempted_at TEXT,
  first_seen_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS sync_upgrade_state (
  project TEXT PRIMARY KEY,
  stage TEXT NOT NULL DEFAULT 'planned',
  repair_class TEXT NOT NULL DEFAULT 'none',
  snapshot_json TEXT NOT NULL DEFAULT '{}',
  last_error_code TEXT,
  last_error_message TEXT,
  findings_json TEXT,
  applied_actions TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE VIRTUAL TABLE IF NOT EXISTS observations_fts USING fts5(
  title, content, tool_name, type, project, topic_key,
  content='observations', content_rowid='id', tokenize='porter unicode61'
);
CREATE VIRTUAL TABLE IF NOT EXISTS prompts_fts USING fts5(
  content, project,
  content='prompts', content_rowid='id', tokenize='porter unicode61'
);
)sql";

// Rebuild of a legacy observations table whose id is not its key. The first row of each id keeps
// it; the others are copied in a second pass, after every kept id is in place, so the fresh ids
// they draw can never collide with an id still to be copied. Pins are kept.
inline constexpr std::string_view kRebuildObservations = R"sql(DROP TABLE IF EXISTS observations_migrated;
CREATE TABLE observations_migrated (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  sync_id TEXT,
  session_id TEXT NOT NULL,
  type TEXT NOT NULL,
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  tool_name TEXT,
  project TEXT,
  scope TEXT NOT NULL DEFAULT 'project',
  topic_key TEXT,
  normalized_hash TEXT,
  revision_count INTEGER NOT NULL DEFAULT 1,
  duplicate_count INTEGER NOT NULL DEFAULT 1,
  last_seen_at TEXT,
  pinned BOOLEAN NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  deleted_at TEXT,
  FOREIGN KEY (session_id) REFERENCES sessions(id)
);
DROP TABLE IF EXISTS temp.legacy_observation_order;
CREATE TEMP TABLE legacy_observation_order AS
  SELECT rowid AS legacy_rowid,
         CASE WHEN id IS NULL THEN 0
              WHEN ROW_NUMBER() OVER (PARTITION BY CAST(id AS INTEGER) ORDER BY rowid) = 1 THEN 1
              ELSE 0 END AS keeps_id
  FROM observations WHERE id IS NOT NULL
  UNION ALL
  SELECT rowid, 0 FROM observations WHERE id IS NULL;
INSERT INTO observations_migrated (
  id, sync_id, session_id, type, title, content, tool_name, project, scope, topic_key, normalized_hash,
  revision_count, duplicate_count, last_seen_at, pinned, created_at, updated_at, deleted_at)
SELECT
  CASE WHEN l.keeps_id = 1 THEN CAST(o.id AS INTEGER) ELSE NULL END,
  'obs-' || lower(hex(randomblob(16))),
  o.session_id,
  CASE WHEN o.type IS NULL OR o.type = '' THEN 'discovery' ELSE o.type END,
  CASE WHEN o.title IS NULL OR o.title = '' THEN 'Untitled observation' ELSE o.title END,
  ifnull(o.content, ''),
  o.tool_name,
  o.project,
  CASE WHEN o.scope IS NULL OR o.scope = '' THEN 'project' ELSE o.scope END,
  CASE WHEN o.topic_key = '' THEN NULL ELSE o.topic_key END,
  o.normalized_hash,
  CASE WHEN o.revision_count IS NULL OR o.revision_count < 1 THEN 1 ELSE o.revision_count END,
  CASE WHEN o.duplicate_count IS NULL OR o.duplicate_count < 1 THEN 1 ELSE o.duplicate_count END,
  o.last_seen_at,
  ifnull(o.pinned, 0) <> 0,
  CASE WHEN o.created_at IS NULL OR o.created_at = '' THEN datetime('now') ELSE o.created_at END,
  CASE WHEN o.updated_at IS NOT NULL AND o.updated_at <> '' THEN o.updated_at
       WHEN o.created_at IS NOT NULL AND o.created_at <> '' THEN o.created_at
       ELSE datetime('now') END,
  o.deleted_at
FROM observations o JOIN legacy_observation_order l ON l.legacy_rowid = o.rowid
WHERE l.keeps_id = 1
ORDER BY o.rowid;
INSERT INTO observations_migrated (
  id, sync_id, session_id, type, title, content, tool_name, project, scope, topic_key, normalized_hash,
  revision_count, duplicate_count, last_seen_at, pinned, created_at, updated_at, deleted_at)
SELECT
  NULL,
  'obs-' || lower(hex(randomblob(16))),
  o.session_id,
  CASE WHEN o.type IS NULL OR o.type = '' THEN 'discovery' ELSE o.type END,
  CASE WHEN o.title IS NULL OR o.title = '' THEN 'Untitled observation' ELSE o.title END,
  ifnull(o.content, ''),
  o.tool_name,
  o.project,
  CASE WHEN o.scope IS NULL OR o.scope = '' THEN 'project' ELSE o.scope END,
  CASE WHEN o.topic_key = '' THEN NULL ELSE o.topic_key END,
  o.normalized_hash,
  CASE WHEN o.revision_count IS NULL OR o.revision_count < 1 THEN 1 ELSE o.revision_count END,
  CASE WHEN o.duplicate_count IS NULL OR o.duplicate_count < 1 THEN 1 ELSE o.duplicate_count END,
  o.last_seen_at,
  ifnull(o.pinned, 0) <> 0,
  CASE WHEN o.created_at IS NULL OR o.created_at = '' THEN datetime('now') ELSE o.created_at END,
  CASE WHEN o.updated_at IS NOT NULL AND o.updated_at <> '' THEN o.updated_at
       WHEN o.created_at IS NOT NULL AND o.created_at <> '' THEN o.created_at
       ELSE datetime('now') END,
  o.deleted_at
FROM observations o JOIN legacy_observation_order l ON l.legacy_rowid = o.rowid
WHERE l.keeps_id = 0
ORDER BY o.rowid;
DROP TABLE temp.legacy_observation_order;
DROP TABLE observations;
ALTER TABLE observations_migrated RENAME TO observations;
)sql";

// A Porter-less observations_fts with the six columns, filled from the live memories; the
// adopted-data script replaces it with the stemmed table.
inline constexpr std::string_view kRecreateLegacyObservationsFts = R"sql(DROP TRIGGER IF EXISTS obs_fts_insert;
DROP TRIGGER IF EXISTS obs_fts_update;
DROP TRIGGER IF EXISTS obs_fts_delete;
DROP TABLE IF EXISTS observations_fts;
CREATE VIRTUAL TABLE observations_fts USING fts5(
  title, content, tool_name, type, project, topic_key,
  content='observations', content_rowid='id'
);
INSERT INTO observations_fts (rowid, title, content, tool_name, type, project, topic_key)
  SELECT id, title, content, tool_name, type, project, topic_key FROM observations WHERE deleted_at IS NULL;
)sql";

inline constexpr std::string_view kObservationsFtsHasTopicKey =
    "SELECT EXISTS(SELECT 1 FROM pragma_table_xinfo('observations_fts') WHERE name = 'topic_key')";

// This table ends up as sync_chunks, so its columns and key must stay the same as those in the
// version-1 table text; otherwise adopted files and new files would differ. The key pairs the
// target with the chunk, so ('local', 'c1') and ('cloud', 'c1') can stand side by side while a
// second ('local', 'c1') cannot. IF NOT EXISTS accepts a sync_chunks_new that is already there,
// and the copies that follow skip the rows it already holds.
inline constexpr std::string_view kCreateSyncChunksNew = R"sql(CREATE TABLE IF NOT EXISTS sync_chunks_new (
  target_key TEXT NOT NULL DEFAULT 'local',
  chunk_id TEXT NOT NULL,
  imported_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (target_key, chunk_id)
);
)sql";
// For an old table with no target_key column: every chunk is filed under 'local', the same word as
// the column's default. OR IGNORE drops a row that would break the key or a NOT NULL rule instead
// of failing the batch, so a repeated chunk_id is copied once and a row with a NULL chunk_id or
// imported_at is left out.
inline constexpr std::string_view kCopySyncChunksWithoutTarget =
    "INSERT OR IGNORE INTO sync_chunks_new (target_key, chunk_id, imported_at)\n"
    "  SELECT 'local', chunk_id, imported_at FROM sync_chunks;\n";
// For a table that has target_key but the wrong key. Spaces around the target are trimmed, and a
// NULL or blank target becomes 'local'. Trimming can make two rows equal: 'cloud' and ' cloud '
// with chunk 'c1' both become ('cloud', 'c1'), and OR IGNORE keeps the first one inserted. The
// CASE tests the trimmed value, so a target made of spaces alone also counts as blank.
inline constexpr std::string_view kCopySyncChunksWithTarget =
    "INSERT OR IGNORE INTO sync_chunks_new (target_key, chunk_id, imported_at)\n"
    "  SELECT CASE WHEN trim(target_key) IS NULL OR trim(target_key) = '' THEN 'local' ELSE trim(target_key) END,\n"
    "         chunk_id, imported_at\n"
    "  FROM sync_chunks;\n";
// The drop has to come first, because a rename onto a name in use fails. From the drop on, the
// copied rows are the only ones left, so this text must run after a copy that succeeded. Dropping
// a table also drops its indexes and triggers; none of the texts here gives sync_chunks either, so
// there is nothing to create again. An index added to this table later would have to be created
// after this point.
inline constexpr std::string_view kReplaceSyncChunks =
    "DROP TABLE sync_chunks;\n"
    "ALTER TABLE sync_chunks_new RENAME TO sync_chunks;\n";

// Version-1 backfill, index and trigger script. The triggers come last: they name columns a legacy
// file gains only from the column additions that run before this script.
inline constexpr std::string_view kV1BackfillScript = R"sql(UPDATE sync_mutations
  SET project = COALESCE(json_extract(payload, '$.project'), '')
  WHERE project = '' AND payload IS NOT NULL AND payload <> '' AND json_valid(payload);
UPDATE sync_mutations
  SET project = COALESCE((SELECT s.project FROM sessions s
                          WHERE s.id = json_extract(sync_mutations.payload, '$.session_id')), '')
  WHERE project = '' AND payload IS NOT NULL AND payload <> '' AND json_valid(payload)
    AND COALESCE(json_extract(payload, '$.session_id'), '') <> '';
UPDATE observations SET scope = 'project' WHERE scope IS NULL OR scope = '';
UPDATE observations SET topic_key = NULL WHERE topic_key = '';
UPDATE observations SET revision_count = 1 WHERE revision_count IS NULL OR revision_count < 1;
UPDATE observations SET duplicate_count = 1 WHERE duplicate_count IS NULL OR duplicate_count < 1;
UPDATE observations SET updated_at = created_at WHERE updated_at IS NULL OR updated_at = '';
UPDATE observations SET sync_id = 'obs-' || lower(hex(randomblob(16))) WHERE sync_id IS NULL OR sync_id = '';
UPDATE prompts SET project = '' WHERE project IS NULL;
UPDATE prompt_deletions SET project = '' WHERE project IS NULL;
UPDATE prompts SET sync_id = 'prompt-' || lower(hex(randomblob(16))) WHERE sync_id IS NULL OR sync_id = '';
INSERT OR IGNORE INTO sync_state (target_key, lifecycle, updated_at) VALUES ('cloud', 'idle', datetime('now'));
CREATE INDEX IF NOT EXISTS idx_obs_session ON observations(session_id);
CREATE INDEX IF NOT EXISTS idx_obs_type ON observations(type);
CREATE INDEX IF NOT EXISTS idx_obs_project ON observations(project);
CREATE INDEX IF NOT EXISTS idx_obs_created ON observations(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_obs_created_order ON observations(datetime(created_at) DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_obs_scope ON observations(scope);
CREATE INDEX IF NOT EXISTS idx_obs_sync_id ON observations(sync_id);
CREATE INDEX IF NOT EXISTS idx_obs_topic ON observations(topic_key, project, scope, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_obs_deleted ON observations(deleted_at);
CREATE INDEX IF NOT EXISTS idx_obs_dedupe ON observations(normalized_hash, project, scope, type, title, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_prompts_session ON prompts(session_id);
CREATE INDEX IF NOT EXISTS idx_prompts_project ON prompts(project);
CREATE INDEX IF NOT EXISTS idx_prompts_created ON prompts(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_prompts_sync_id ON prompts(sync_id);
CREATE INDEX IF NOT EXISTS idx_prompt_deletions_project ON prompt_deletions(project, deleted_at DESC);
CREATE INDEX IF NOT EXISTS idx_sync_mutations_target_seq ON sync_mutations(target_key, seq);
CREATE INDEX IF NOT EXISTS idx_sync_mutations_pending ON sync_mutations(target_key, acked_at, seq);
CREATE INDEX IF NOT EXISTS idx_sync_mutations_project ON sync_mutations(project);
CREATE INDEX IF NOT EXISTS idx_sync_mutations_lookup ON sync_mutations(target_key, entity, entity_key, source);
CREATE INDEX IF NOT EXISTS idx_memrel_source ON memory_relations(source_id, judgment_status);
CREATE INDEX IF NOT EXISTS idx_memrel_target ON memory_relations(target_id, judgment_status);
CREATE INDEX IF NOT EXISTS idx_memrel_supersede ON memory_relations(superseded_by_relation_id);
CREATE INDEX IF NOT EXISTS idx_memrel_status_created ON memory_relations(judgment_status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_sad_status_seen ON sync_deferred_mutations(apply_status, first_seen_at);
CREATE INDEX IF NOT EXISTS idx_sync_upgrade_state_stage ON sync_upgrade_state(stage);
DROP TRIGGER IF EXISTS obs_fts_insert;
CREATE TRIGGER obs_fts_insert AFTER INSERT ON observations BEGIN
  INSERT INTO observations_fts (rowid, title, content, tool_name, type, project, topic_key)
  VALUES (new.id, new.title, new.content, new.tool_name, new.type, new.project, new.topic_key);
END;
DROP TRIGGER IF EXISTS obs_fts_delete;
CREATE TRIGGER obs_fts_delete AFTER DELETE ON observations BEGIN
  INSERT INTO observations_fts (observations_fts, rowid, title, content, tool_name, type, project, topic_key)
  VALUES ('delete', old.id, old.title, old.content, old.tool_name, old.type, old.project, old.topic_key);
END;
DROP TRIGGER IF EXISTS obs_fts_update;
CREATE TRIGGER obs_fts_update AFTER UPDATE ON observations BEGIN
  INSERT INTO observations_fts (observations_fts, rowid, title, content, tool_name, type, project, topic_key)
  VALUES ('delete', old.id, old.title, old.content, old.tool_name, old.type, old.project, old.topic_key);
  INSERT INTO observations_fts (rowid, title, content, tool_name, type, project, topic_key)
  VALUES (new.id, new.title, new.content, new.tool_name, new.type, new.project, new.topic_key);
END;
DROP TRIGGER IF EXISTS prompt_fts_insert;
CREATE TRIGGER prompt_fts_insert AFTER INSERT ON prompts BEGIN
  INSERT INTO prompts_fts (rowid, content, project) VALUES (new.id, new.content, new.project);
END;
DROP TRIGGER IF EXISTS prompt_fts_delete;
CREATE TRIGGER prompt_fts_delete AFTER DELETE ON prompts BEGIN
  INSERT INTO prompts_fts (prompts_fts, rowid, content, project) VALUES ('delete', old.id, old.content, old.project);
END;
DROP TRIGGER IF EXISTS prompt_fts_update;
CREATE TRIGGER prompt_fts_update AFTER UPDATE ON prompts BEGIN
  INSERT INTO prompts_fts (prompts_fts, rowid, content, project) VALUES ('delete', old.id, old.content, old.project);
  INSERT INTO prompts_fts (rowid, content, project) VALUES (new.id, new.content, new.project);
END;
)sql";

// Adopted-data script: canonical type words and project names, then the Porter indexes replaced,
// because an adopted file may bring an unstemmed observations_fts that CREATE IF NOT EXISTS keeps.
inline constexpr std::string_view kAdoptedDataScript =
    R"sql(UPDATE observations SET type = 'bugfix' WHERE type IN ('bug', 'fix', 'hotfix', 'incident', 'regression');
UPDATE observations SET type = 'architecture' WHERE type IN ('design', 'adr', 'refactor');
UPDATE observations SET type = 'discovery' WHERE type IN ('learning', 'research', 'investigation', 'root_cause', 'root-cause');
UPDATE observations SET type = 'pattern' WHERE type IN ('convention', 'guideline', 'rule');
UPDATE observations SET type = 'config' WHERE type IN ('setup', 'infra', 'infrastructure', 'ci', 'configuration');
UPDATE observations SET type = 'preference' WHERE type IN ('feedback', 'user', 'preferences');
UPDATE observations SET project = lower(project) WHERE project <> lower(project);
UPDATE prompts SET project = lower(project) WHERE project <> lower(project);
UPDATE sessions SET project = lower(project) WHERE project <> lower(project);
UPDATE sync_mutations SET project = lower(project) WHERE project <> lower(project);
UPDATE OR IGNORE observations
  SET project = replace(replace(replace(replace(lower(project), '--', '-'), '--', '-'), '--', '-'), '--', '-')
  WHERE project LIKE '%--%';
UPDATE OR IGNORE observations
  SET project = replace(replace(replace(replace(lower(project), '__', '_'), '__', '_'), '__', '_'), '__', '_')
  WHERE project LIKE '%\_\_%' ESCAPE '\';
UPDATE OR IGNORE observations SET project = lower(project) WHERE project <> lower(project);
UPDATE OR IGNORE prompts
  SET project = replace(replace(replace(replace(lower(project), '--', '-'), '--', '-'), '--', '-'), '--', '-')
  WHERE project LIKE '%--%';
UPDATE OR IGNORE prompts
  SET project = replace(replace(replace(replace(lower(project), '__', '_'), '__', '_'), '__', '_'), '__', '_')
  WHERE project LIKE '%\_\_%' ESCAPE '\';
UPDATE OR IGNORE prompts SET project = lower(project) WHERE project <> lower(project);
UPDATE OR IGNORE sessions
  SET project = replace(replace(replace(replace(lower(project), '--', '-'), '--', '-'), '--', '-'), '--', '-')
  WHERE project LIKE '%--%';
UPDATE OR IGNORE sessions
  SET project = replace(replace(replace(replace(lower(project), '__', '_'), '__', '_'), '__', '_'), '__', '_')
  WHERE project LIKE '%\_\_%' ESCAPE '\';
UPDATE OR IGNORE sessions SET project = lower(project) WHERE project <> lower(project);
UPDATE OR IGNORE sync_mutations
  SET project = replace(replace(replace(replace(lower(project), '--', '-'), '--', '-'), '--', '-'), '--', '-')
  WHERE project LIKE '%--%';
UPDATE OR IGNORE sync_mutations
  SET project = replace(replace(replace(replace(lower(project), '__', '_'), '__', '_'), '__', '_'), '__', '_')
  WHERE project LIKE '%\_\_%' ESCAPE '\';
UPDATE OR IGNORE sync_mutations SET project = lower(project) WHERE project <> lower(project);
DROP TABLE IF EXISTS observations_fts;
CREATE VIRTUAL TABLE observations_fts USING fts5(
  title, content, tool_name, type, project, topic_key,
  content='observations', content_rowid='id', tokenize='porter unicode61'
);
INSERT INTO observations_fts(observations_fts) VALUES('rebuild');
DROP TABLE IF EXISTS prompts_fts;
CREATE VIRTUAL TABLE prompts_fts USING fts5(
  content, project,
  content='prompts', content_rowid='id', tokenize='porter unicode61'
);
INSERT INTO prompts_fts(prompts_fts) VALUES('rebuild');
)sql";

// title_session_summaries reads the columns by position: 0 is the id, 1 the project, 2 the
// content. Titles that already hold an em dash are passed over, which covers both those the
// function wrote on an earlier run and those that came with one. A NULL project is read as empty
// text, and soft-deleted rows keep their titles. The dash is written as byte escapes, which work
// only because this is an ordinary literal; in a raw string, like the scripts around it, they
// would stay as typed.
inline constexpr std::string_view kSessionSummariesToTitle =
    "SELECT id, ifnull(project, ''), content FROM observations\n"
    "WHERE type = 'session_summary' AND deleted_at IS NULL AND instr(title, '\xE2\x80\x94') = 0\n"
    "ORDER BY id";
// The title is ?1 and the id is ?2, the order in which title_session_summaries binds them.
// updated_at is left as it was, so a retitled memory does not look newly changed. The
// obs_fts_update trigger from the backfill lists no columns, so it fires for this update as well.
inline constexpr std::string_view kSetTitle = "UPDATE observations SET title = ?1 WHERE id = ?2";
// An FTS5 command, not a row: inserting 'rebuild' into the column named after the table throws the
// index away and reads the content table again. The content table is observations as a whole, so
// soft-deleted rows are indexed too, unlike in kRecreateLegacyObservationsFts, which inserts live
// rows only. A match in the index can therefore belong to a row whose deleted_at is set.
inline constexpr std::string_view kRebuildObservationsFts =
    "INSERT INTO observations_fts(observations_fts) VALUES('rebuild');";

// Pre-release fold: what the numbered pre-release stamps did, folded into the baseline.
inline constexpr std::string_view kPreReleaseFold =
    R"sql(CREATE INDEX IF NOT EXISTS idx_obs_created_order ON observations(datetime(created_at) DESC, id DESC);
CREATE VIRTUAL TABLE IF NOT EXISTS observations_exact USING fts5(
  title, content, tool_name, type, project, topic_key,
  content='observations', content_rowid='id', tokenize='unicode61'
);
DROP TRIGGER IF EXISTS obs_exact_insert;
CREATE TRIGGER obs_exact_insert AFTER INSERT ON observations BEGIN
  INSERT INTO observations_exact (rowid, title, content, tool_name, type, project, topic_key)
  VALUES (new.id, new.title, new.content, new.tool_name, new.type, new.project, new.topic_key);
END;
DROP TRIGGER IF EXISTS obs_exact_delete;
CREATE TRIGGER obs_exact_delete AFTER DELETE ON observations BEGIN
  INSERT INTO observations_exact (observations_exact, rowid, title, content, tool_name, type, project, topic_key)
  VALUES ('delete', old.id, old.title, old.content, old.tool_name, old.type, old.project, old.topic_key);
END;
DROP TRIGGER IF EXISTS obs_exact_update;
CREATE TRIGGER obs_exact_update AFTER UPDATE ON observations BEGIN
  INSERT INTO observations_exact (observations_exact, rowid, title, content, tool_name, type, project, topic_key)
  VALUES ('delete', old.id, old.title, old.content, old.tool_name, old.type, old.project, old.topic_key);
  INSERT INTO observations_exact (rowid, title, content, tool_name, type, project, topic_key)
  VALUES (new.id, new.title, new.content, new.tool_name, new.type, new.project, new.topic_key);
END;
INSERT INTO observations_exact(observations_exact) VALUES('rebuild');
DELETE FROM sync_mutations
  WHERE acked_at IS NULL AND project NOT IN (SELECT project FROM sync_enrolled_projects);
CREATE INDEX IF NOT EXISTS idx_obs_project_order ON observations(project, datetime(created_at) DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_project ON sessions(project);
UPDATE observations SET type = 'bugfix' WHERE type IN ('bug', 'fix', 'hotfix', 'incident', 'regression');
UPDATE observations SET type = 'architecture' WHERE type IN ('design', 'adr', 'refactor');
UPDATE observations SET type = 'discovery'
  WHERE type IN ('learning', 'research', 'investigation', 'root_cause', 'root-cause', 'passive', 'manual');
UPDATE observations SET type = 'pattern' WHERE type IN ('convention', 'guideline', 'rule');
UPDATE observations SET type = 'config' WHERE type IN ('setup', 'infra', 'infrastructure', 'ci', 'configuration');
UPDATE prompts
  SET project = lower(replace(rtrim(replace(project, '/', '\'), '\'),
                              rtrim(rtrim(replace(project, '/', '\'), '\'),
                                    replace(rtrim(replace(project, '/', '\'), '\'), '\', '')),
                              ''))
  WHERE project <> '' AND (instr(project, '/') > 0 OR instr(project, '\') > 0);
UPDATE sessions
  SET project = lower(replace(rtrim(replace(project, '/', '\'), '\'),
                              rtrim(rtrim(replace(project, '/', '\'), '\'),
                                    replace(rtrim(replace(project, '/', '\'), '\'), '\', '')),
                              ''))
  WHERE project <> '' AND (instr(project, '/') > 0 OR instr(project, '\') > 0);
CREATE INDEX IF NOT EXISTS idx_obs_review_due ON observations(datetime(review_after), id)
  WHERE review_after IS NOT NULL AND deleted_at IS NULL;
UPDATE observations SET review_after = NULL
  WHERE review_after IS NOT NULL AND (type IS NULL OR type NOT IN ('decision', 'policy', 'preference'));
UPDATE observations SET review_after = datetime(created_at, '+6 months')
  WHERE deleted_at IS NULL AND review_after IS NULL AND type = 'decision';
UPDATE observations SET review_after = datetime(created_at, '+12 months')
  WHERE deleted_at IS NULL AND review_after IS NULL AND type = 'policy';
UPDATE observations SET review_after = datetime(created_at, '+3 months')
  WHERE deleted_at IS NULL AND review_after IS NULL AND type = 'preference';
CREATE INDEX IF NOT EXISTS idx_obs_session_activity ON observations(session_id, deleted_at, created_at);
CREATE INDEX IF NOT EXISTS idx_obs_pinned ON observations(project, datetime(created_at) DESC, id DESC)
  WHERE pinned = 1 AND deleted_at IS NULL;
)sql";

// ---- Numbered steps. The first line of each text, less "-- ", is the step's title. ----

inline constexpr std::string_view kStep18 =
    "-- Review clocks the baseline counted SQLite's way, put back to the rule's way.\n"
    "-- Recomputes review_after from created_at with calendar months whose day is clamped to the\n"
    "-- month's end, but only where the stored clock is SQLite's month arithmetic; a clock wound\n"
    "-- forward by a review is left alone.\n";

// A version belongs to a memory through its sync_id, not its local id, and there is no foreign
// key, so deleting the memory does not by itself remove its versions. The unique index allows one
// row for each memory and revision: with revision 3 of a memory stored, a plain insert of another
// revision 3 fails. Both title and content are required, so a writer has to supply the pair even
// if just one of them changed. Step 28 later adds held_revision to this table, which is why this
// step has to come before it.
inline constexpr std::string_view kStep19 =
    R"sql(-- Version history: the title and body a content-changing write replaced.
CREATE TABLE IF NOT EXISTS observation_versions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  observation_sync_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  replaced_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_observation_versions_identity
  ON observation_versions(observation_sync_id, revision);
CREATE INDEX IF NOT EXISTS idx_observation_versions_read
  ON observation_versions(observation_sync_id, revision DESC);
)sql";

// The memory's id is the primary key here, so a memory can have one vector at most. Step 24 drops
// this table and creates it with another key, so a file passing through both ends up with the
// later shape; readers should go by that one. ON DELETE CASCADE clears the vector along with its
// memory, but SQLite acts on it only while foreign keys are switched on for the connection.
inline constexpr std::string_view kStep20 =
    R"sql(-- Vectors: the embedding the semantic search stage compares a question with.
CREATE TABLE IF NOT EXISTS observation_vectors (
  observation_id INTEGER PRIMARY KEY REFERENCES observations(id) ON DELETE CASCADE,
  model TEXT NOT NULL,
  source_key TEXT NOT NULL,
  vector BLOB NOT NULL
);
)sql";

// Text flows from observations through a trigger into observation_stems, and from there through a
// second set of triggers into observations_stemmed. The old triggers go first, so the backfill
// does not write into a dropped index; the closing rebuild fills it instead. The triggers use an
// upsert because REPLACE skips delete triggers unless recursive triggers are on, which would leave
// old index entries behind. WHERE true keeps the parser from reading ON CONFLICT as a join
// condition. The velto_ functions must be registered on a connection that writes memories, not
// just on the one that runs this step.
inline constexpr std::string_view kStep21 =
    R"sql(-- Stems: a second stemmed index, for the language memories are written in.
DROP TRIGGER IF EXISTS obs_stems_insert;
DROP TRIGGER IF EXISTS obs_stems_update;
DROP TRIGGER IF EXISTS stems_fts_insert;
DROP TRIGGER IF EXISTS stems_fts_delete;
DROP TRIGGER IF EXISTS stems_fts_update;
DROP TABLE IF EXISTS observations_stemmed;
CREATE TABLE IF NOT EXISTS observation_stems (
  observation_id INTEGER PRIMARY KEY REFERENCES observations(id) ON DELETE CASCADE,
  language TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL DEFAULT '',
  tool_name TEXT,
  type TEXT,
  project TEXT,
  topic_key TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_observation_stems_language ON observation_stems(language);
INSERT OR REPLACE INTO observation_stems (observation_id, language, title, content, tool_name, type, project, topic_key)
  SELECT id, velto_stem_language(), velto_stem(title, velto_stem_language()), velto_stem(content, velto_stem_language()),
         tool_name, type, project, velto_stem(topic_key, velto_stem_language())
  FROM observations WHERE typeof(id) = 'integer';
CREATE VIRTUAL TABLE IF NOT EXISTS observations_stemmed USING fts5(
  title, content, tool_name, type, project, topic_key,
  content='observation_stems', content_rowid='observation_id', tokenize='unicode61'
);
CREATE TRIGGER obs_stems_insert AFTER INSERT ON observations BEGIN
  INSERT INTO observation_stems (observation_id, language, title, content, tool_name, type, project, topic_key)
  SELECT new.id, chosen.code, velto_stem(new.title, chosen.code), velto_stem(new.content, chosen.code),
         new.tool_name, new.type, new.project, velto_stem(new.topic_key, chosen.code)
  FROM (SELECT velto_stem_language() AS code) AS chosen
  WHERE true
  ON CONFLICT(observation_id) DO UPDATE SET
    language = excluded.language, title = excluded.title, content = excluded.content,
    tool_name = excluded.tool_name, type = excluded.type, project = excluded.project,
    topic_key = excluded.topic_key;
END;
CREATE TRIGGER obs_stems_update AFTER UPDATE OF title, content, tool_name, type, project, topic_key ON observations BEGIN
  INSERT INTO observation_stems (observation_id, language, title, content, tool_name, type, project, topic_key)
  SELECT new.id, chosen.code, velto_stem(new.title, chosen.code), velto_stem(new.content, chosen.code),
         new.tool_name, new.type, new.project, velto_stem(new.topic_key, chosen.code)
  FROM (SELECT velto_stem_language() AS code) AS chosen
  WHERE true
  ON CONFLICT(observation_id) DO UPDATE SET
    language = excluded.language, title = excluded.title, content = excluded.content,
    tool_name = excluded.tool_name, type = excluded.type, project = excluded.project,
    topic_key = excluded.topic_key;
END;
CREATE TRIGGER stems_fts_insert AFTER INSERT ON observation_stems BEGIN
  INSERT INTO observations_stemmed (rowid, title, content, tool_name, type, project, topic_key)
  VALUES (new.observation_id, new.title, new.content, new.tool_name, new.type, new.project, new.topic_key);
END;
CREATE TRIGGER stems_fts_delete AFTER DELETE ON observation_stems BEGIN
  INSERT INTO observations_stemmed (observations_stemmed, rowid, title, content, tool_name, type, project, topic_key)
  VALUES ('delete', old.observation_id, old.title, old.content, old.tool_name, old.type, old.project, old.topic_key);
END;
CREATE TRIGGER stems_fts_update AFTER UPDATE ON observation_stems BEGIN
  INSERT INTO observations_stemmed (observations_stemmed, rowid, title, content, tool_name, type, project, topic_key)
  VALUES ('delete', old.observation_id, old.title, old.content, old.tool_name, old.type, old.project, old.topic_key);
  INSERT INTO observations_stemmed (rowid, title, content, tool_name, type, project, topic_key)
  VALUES (new.observation_id, new.title, new.content, new.tool_name, new.type, new.project, new.topic_key);
END;
INSERT INTO observations_stemmed(observations_stemmed) VALUES('rebuild');
)sql";

// UPDATE OF fires when a column is named in the SET, even if its value stays the same, so the WHEN
// clause compares old and new. It uses IS NOT because <> gives NULL when one side is NULL: a
// topic_key going from NULL to 'auth' would be missed. Tool name, type and project are copied
// unstemmed, so obs_stems_identifiers carries them over without touching the language. When one
// update changes both groups, both triggers fire and write the same identifiers, so their order
// does not matter. The insert trigger of step 21 stays in force.
inline constexpr std::string_view kStep22 = R"sql(-- A row keeps the language it was stemmed in until its text changes.
DROP TRIGGER IF EXISTS obs_stems_update;
DROP TRIGGER IF EXISTS obs_stems_identifiers;
CREATE TRIGGER obs_stems_update AFTER UPDATE OF title, content, topic_key ON observations
WHEN new.title IS NOT old.title OR new.content IS NOT old.content OR new.topic_key IS NOT old.topic_key
BEGIN
  INSERT INTO observation_stems (observation_id, language, title, content, tool_name, type, project, topic_key)
  SELECT new.id, chosen.code, velto_stem(new.title, chosen.code), velto_stem(new.content, chosen.code),
         new.tool_name, new.type, new.project, velto_stem(new.topic_key, chosen.code)
  FROM (SELECT velto_stem_language() AS code) AS chosen
  WHERE true
  ON CONFLICT(observation_id) DO UPDATE SET
    language = excluded.language, title = excluded.title, content = excluded.content,
    tool_name = excluded.tool_name, type = excluded.type, project = excluded.project,
    topic_key = excluded.topic_key;
END;
CREATE TRIGGER obs_stems_identifiers AFTER UPDATE OF tool_name, type, project ON observations BEGIN
  UPDATE observation_stems SET tool_name = new.tool_name, type = new.type, project = new.project WHERE observation_id = new.id;
END;
)sql";

// SQLite cannot alter a trigger, so both are dropped and written out again in full, with
// velto_memory_language(title, content) in place of the single velto_stem_language(). The subquery
// `chosen` gives the language a name, so the stored code and the three stemmed columns refer to
// the same choice. A change of topic_key alone also makes the choice again, still from title and
// content. Rows already stemmed are not touched here, and obs_stems_identifiers from step 22
// stays. kStemRefresh picks the language of rows without stems with the same function, so the two
// have to change together.
inline constexpr std::string_view kStep23 = R"sql(-- A memory is stemmed in the language it is written in.
DROP TRIGGER IF EXISTS obs_stems_insert;
DROP TRIGGER IF EXISTS obs_stems_update;
CREATE TRIGGER obs_stems_insert AFTER INSERT ON observations BEGIN
  INSERT INTO observation_stems (observation_id, language, title, content, tool_name, type, project, topic_key)
  SELECT new.id, chosen.code, velto_stem(new.title, chosen.code), velto_stem(new.content, chosen.code),
         new.tool_name, new.type, new.project, velto_stem(new.topic_key, chosen.code)
  FROM (SELECT velto_memory_language(new.title, new.content) AS code) AS chosen
  WHERE true
  ON CONFLICT(observation_id) DO UPDATE SET
    language = excluded.language, title = excluded.title, content = excluded.content,
    tool_name = excluded.tool_name, type = excluded.type, project = excluded.project,
    topic_key = excluded.topic_key;
END;
CREATE TRIGGER obs_stems_update AFTER UPDATE OF title, content, topic_key ON observations
WHEN new.title IS NOT old.title OR new.content IS NOT old.content OR new.topic_key IS NOT old.topic_key
BEGIN
  INSERT INTO observation_stems (observation_id, language, title, content, tool_name, type, project, topic_key)
  SELECT new.id, chosen.code, velto_stem(new.title, chosen.code), velto_stem(new.content, chosen.code),
         new.tool_name, new.type, new.project, velto_stem(new.topic_key, chosen.code)
  FROM (SELECT velto_memory_language(new.title, new.content) AS code) AS chosen
  WHERE true
  ON CONFLICT(observation_id) DO UPDATE SET
    language = excluded.language, title = excluded.title, content = excluded.content,
    tool_name = excluded.tool_name, type = excluded.type, project = excluded.project,
    topic_key = excluded.topic_key;
END;
)sql";

// The DROP is needed because IF NOT EXISTS alone would keep the table of step 20, whose key allows
// one row per memory. Its vectors are not carried over: the old rows have no ordinal or windowing,
// and both are required here. The key now pairs the memory with an ordinal, so memory 7 can hold
// (7, 0), (7, 1) and so on, while a second (7, 0) is refused. Running this text again would empty
// the table, so it relies on the version stamp to run once.
inline constexpr std::string_view kStep24 = R"sql(-- Several vectors per memory: one for each window of its text.
DROP TABLE IF EXISTS observation_vectors;
CREATE TABLE IF NOT EXISTS observation_vectors (
  observation_id INTEGER NOT NULL REFERENCES observations(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  model TEXT NOT NULL,
  windowing TEXT NOT NULL,
  source_key TEXT NOT NULL,
  vector BLOB NOT NULL,
  PRIMARY KEY (observation_id, ordinal)
);
)sql";

// A hard delete removes the row from observations, so the fact that it existed has to be kept
// elsewhere; a soft delete needs no entry here, since its row stays and carries deleted_at. The
// key is the sync_id because the local id goes with the row, and there is no foreign key because
// there would be nothing left to point to. A memory has one tombstone at most, so a writer that
// may meet the same deletion twice has to handle the conflict.
inline constexpr std::string_view kStep25 = R"sql(-- Hard-delete tombstones for memories.
CREATE TABLE IF NOT EXISTS observation_deletions (
  sync_id TEXT PRIMARY KEY,
  deleted_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// These lines are all SQL comments, so running them changes nothing;
// add_observation_directory_column makes the change. The check for the column sits in C++ because
// SQLite cannot express it in ALTER TABLE. The column is added as plain TEXT with no default, so
// rows written before the step read NULL, and code that reads it has to allow for that.
inline constexpr std::string_view kStep26 =
    "-- The directory a memory was written from.\n"
    "-- Adds observations.directory when it is missing. No backfill: the origin of an older memory\n"
    "-- was never recorded, and its session's directory is not a substitute.\n";

// Comment lines only, like step 26; add_session_declared_column decides whether
// kAddSessionDeclared runs. The SQL is kept out of this text because it must not run on a file
// that already has the column: the ALTER would fail on the duplicate name, and the UPDATE would
// mark sessions opened since.
inline constexpr std::string_view kStep27 =
    "-- Whether a caller opened a session to bring its project into being.\n"
    "-- Adds sessions.declared and marks every existing session 1, so every project known from a\n"
    "-- session at the upgrade stays known; only the open that adds the column marks them.\n";

// The default of 0 is for sessions inserted later without naming the column, and SQLite also
// demands a non-NULL default when it adds a NOT NULL column. The UPDATE then sets the rows present
// at that moment to 1. With two sessions in the file, both end up 1, while a third inserted
// afterwards without a value gets 0. The presence of the column is the only sign that the marking
// was done, so the two statements have to take effect together.
inline constexpr std::string_view kAddSessionDeclared =
    "ALTER TABLE sessions ADD COLUMN declared INTEGER NOT NULL DEFAULT 0;\n"
    "UPDATE sessions SET declared = 1;\n";

// Comment lines only; add_copy_order_tables first adds held_revision and then runs
// kCreateProjectRenames. The column allows NULL and has no default, so a row where nothing was
// recorded stays distinct from one that holds a number. Giving it a default would wipe out that
// difference for the rows already stored.
inline constexpr std::string_view kStep28 =
    "-- The copies of a memory ordered alike on every machine.\n"
    "-- Adds observation_versions.held_revision, the revision count of the last copy that held an\n"
    "-- earlier text (NULL: the row's revision, as every row written before it), and the table\n"
    "-- sync_project_renames, the old project names this store has seen renamed, so that a change\n"
    "-- filed under one after its rename still lands under the new name.\n";

// old_name is the key, so a name leads to one new name at most, and recording another rename of
// the same old name has to replace the row or give way to it. A chain is held as separate rows:
// 'a' to 'b' and then 'b' to 'c' are two entries, and nothing in the table joins them into 'a' to
// 'c'. Names compare byte by byte, so 'Api' and 'api' would be two old names. The table starts
// empty, so renames made before this step are not known to it.
inline constexpr std::string_view kCreateProjectRenames = R"sql(CREATE TABLE IF NOT EXISTS sync_project_renames (
  old_name TEXT PRIMARY KEY,
  new_name TEXT NOT NULL,
  renamed_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// Comment lines only; add_sync_mutation_pushed_seq adds the column and then creates the index.
// pushed_seq is a number given by the server and is separate from seq, this table's own
// autoincrement key, so the two must not be compared with each other. It stays NULL for a row
// until a number is written to it.
inline constexpr std::string_view kStep29 =
    "-- The server's sequence number of each change it accepted from this machine.\n"
    "-- Adds sync_mutations.pushed_seq when it is missing, and an index of the rows that have one,\n"
    "-- so that a pull can tell the changes this machine sent from those of the others.\n";

// A partial index: rows without a pushed_seq take no space in it. SQLite uses it only for a query
// whose condition rules out NULL, such as pushed_seq = 41; a search for rows where it is NULL
// cannot. It is not unique, so it does not stop two rows from holding the same number. The text
// stands apart from kStep29 because it names a column that exists only once the function has added
// it.
inline constexpr std::string_view kIndexPushedSeq =
    "CREATE INDEX IF NOT EXISTS idx_sync_mutations_pushed ON sync_mutations(pushed_seq) "
    "WHERE pushed_seq IS NOT NULL;\n";

// ---- Index maintenance ----

// Brings observation_stems in line with the memories. A row keeps the language it was stemmed in;
// only rows whose stems or copied identifiers differ are written.
inline constexpr std::string_view kStemRefresh = R"sql(DELETE FROM observation_stems
  WHERE NOT EXISTS (SELECT 1 FROM observations o WHERE o.id = observation_stems.observation_id);
WITH chosen AS MATERIALIZED (
  SELECT o.id AS observation_id, o.title AS title, o.content AS content, o.tool_name AS tool_name,
         o.type AS type, o.project AS project, o.topic_key AS topic_key,
         ifnull(s.language, velto_memory_language(o.title, o.content)) AS language
  FROM observations o LEFT JOIN observation_stems s ON s.observation_id = o.id
  WHERE typeof(o.id) = 'integer'
), wanted AS MATERIALIZED (
  SELECT observation_id, language,
         velto_stem(title, language) AS title, velto_stem(content, language) AS content,
         tool_name, type, project, velto_stem(topic_key, language) AS topic_key
  FROM chosen
)
INSERT INTO observation_stems (observation_id, language, title, content, tool_name, type, project, topic_key)
SELECT w.observation_id, w.language, w.title, w.content, w.tool_name, w.type, w.project, w.topic_key
FROM wanted w LEFT JOIN observation_stems s ON s.observation_id = w.observation_id
WHERE s.observation_id IS NULL
   OR s.title IS NOT w.title OR s.content IS NOT w.content OR s.tool_name IS NOT w.tool_name
   OR s.type IS NOT w.type OR s.project IS NOT w.project OR s.topic_key IS NOT w.topic_key
ON CONFLICT(observation_id) DO UPDATE SET
  title = excluded.title, content = excluded.content, tool_name = excluded.tool_name,
  type = excluded.type, project = excluded.project, topic_key = excluded.topic_key;
)sql";

}  // namespace velto::store::schema::sql
