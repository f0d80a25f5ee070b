-- The journal the database tests read. Ids are UUID texts; the last group tells them apart.
--
--   agents    agent-0001 (CN=fs1.OU=sys.O=org), agent-0002 (CN=fs2.OU=sys.O=org)
--   tiers     1 VOL1 and 2 VOL2 of agent-0001; 3 SHARED of agent-0001, 4 SHARED of
--             agent-0002 (two tiers with one volume name)
--   roots     one per tier (parentid 'root'): ...a001 "VOL1", ...a002 with a NULL name,
--             ...a003 and ...a004 "SHARED"
--   VOL1      big ...b001: 2,500 files 10000000-...-000000000001.. (file0001.dat ..), plus
--             three more (numbers 500, 1500, 2500 of 2,503) listed in file_status_monitor;
--             dirs ...b002: 2,500 folders 20000000-...-000000000001.. (dir0001 ..);
--             docs ...b003: report.txt twice (...0001 at time 100, ...0002 at time 200),
--             a folder and a file both named "same" (...0003, ...0004) and the file
--             "naïve 'quoted'; name.txt" (...0005);
--             badmeta ...b004: one file whose ".cbvsig" is not base64 (...0006);
--             empty ...b005: no child
--   VOL2      projects ...c001
--   SHARED    from-agent1 ...c003 under ...a003; from-agent2 ...c004 under ...a004
--
-- A file's metadata holds ".cbvsig" (132 bytes: file id, modification time, modifier,
-- chunk size 1 MiB, file size 100 * n, file id, version 2) and "velmark.metadata2"
-- ("meta-n"), in standard base64; a folder's metadata is {}.
USE KIVCore;
SET SESSION max_recursive_iterations = 10000;

INSERT INTO policy_agents VALUES ('agent-0001', 'CN=fs1.OU=sys.O=org'), ('agent-0002', 'CN=fs2.OU=sys.O=org');
INSERT INTO policy_tiers VALUES (1, 'VOL1', 'agent-0001'), (2, 'VOL2', 'agent-0001'),
                                (3, 'SHARED', 'agent-0001'), (4, 'SHARED', 'agent-0002');

INSERT INTO core_metadata_journal (fileid, name, metadata, isfile, parentid, time, SOURCE) VALUES
  ('00000000-0000-0000-0000-00000000a001', 'VOL1', '{}', 0, 'root', 1, 1),
  ('00000000-0000-0000-0000-00000000a002', NULL, '{}', 0, 'root', 1, 2),
  ('00000000-0000-0000-0000-00000000a003', 'SHARED', '{}', 0, 'root', 1, 3),
  ('00000000-0000-0000-0000-00000000a004', 'SHARED', '{}', 0, 'root', 1, 4),
  ('00000000-0000-0000-0000-00000000b001', 'big', '{}', 0, '00000000-0000-0000-0000-00000000a001', 10, 1),
  ('00000000-0000-0000-0000-00000000b002', 'dirs', '{}', 0, '00000000-0000-0000-0000-00000000a001', 10, 1),
  ('00000000-0000-0000-0000-00000000b003', 'docs', '{}', 0, '00000000-0000-0000-0000-00000000a001', 10, 1),
  ('00000000-0000-0000-0000-00000000b004', 'badmeta', '{}', 0, '00000000-0000-0000-0000-00000000a001', 10, 1),
  ('00000000-0000-0000-0000-00000000b005', 'empty', '{}', 0, '00000000-0000-0000-0000-00000000a001', 10, 1),
  ('00000000-0000-0000-0000-00000000c001', 'projects', '{}', 0, '00000000-0000-0000-0000-00000000a002', 10, 2),
  ('00000000-0000-0000-0000-00000000c003', 'from-agent1', '{}', 0, '00000000-0000-0000-0000-00000000a003', 10, 3),
  ('00000000-0000-0000-0000-00000000c004', 'from-agent2', '{}', 0, '00000000-0000-0000-0000-00000000a004', 10, 4),
  ('30000000-0000-0000-0000-000000000001', 'report.txt', '{}', 1, '00000000-0000-0000-0000-00000000b003', 100, 1),
  ('30000000-0000-0000-0000-000000000002', 'report.txt', '{}', 1, '00000000-0000-0000-0000-00000000b003', 200, 1),
  ('30000000-0000-0000-0000-000000000003', 'same', '{}', 0, '00000000-0000-0000-0000-00000000b003', 100, 1),
  ('30000000-0000-0000-0000-000000000004', 'same', '{}', 1, '00000000-0000-0000-0000-00000000b003', 100, 1),
  ('30000000-0000-0000-0000-000000000005', 'naïve ''quoted''; name.txt', '{}', 1, '00000000-0000-0000-0000-00000000b003', 100, 1),
  ('30000000-0000-0000-0000-000000000006', 'bad.dat', '{".cbvsig":"not*base64"}', 1, '00000000-0000-0000-0000-00000000b004', 100, 1);

-- n as a little-endian unsigned integer of len bytes
CREATE FUNCTION le(n BIGINT UNSIGNED, len INT) RETURNS VARBINARY(8) DETERMINISTIC
  RETURN REVERSE(UNHEX(LPAD(HEX(n), len * 2, '0')));

INSERT INTO core_metadata_journal (fileid, name, metadata, isfile, parentid, time, SOURCE)
WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < 2503),
ids AS (SELECT n, CONCAT('10000000-0000-0000-0000-', LPAD(n, 12, '0')) AS fileid FROM seq)
SELECT fileid, CONCAT('file', LPAD(n, 4, '0'), '.dat'),
       CONCAT('{".cbvsig":"',
              REPLACE(TO_BASE64(CONCAT(UNHEX(MD5(fileid)), le(1700000000 + n, 8), REPEAT(CHAR(0), 72),
                                       le(1048576, 8), le(100 * n, 8), UNHEX(MD5(fileid)), le(2, 4))),
                      '\n', ''),
              '","velmark.metadata2":"', TO_BASE64(CONCAT('meta-', n)), '"}'),
       1, '00000000-0000-0000-0000-00000000b001', 100 + n, 1
FROM ids;

INSERT INTO file_status_monitor VALUES
  ('10000000-0000-0000-0000-000000000500'), ('10000000-0000-0000-0000-000000001500'),
  ('10000000-0000-0000-0000-000000002500');

INSERT INTO core_metadata_journal (fileid, name, metadata, isfile, parentid, time, SOURCE)
WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < 2500)
SELECT CONCAT('20000000-0000-0000-0000-', LPAD(n, 12, '0')), CONCAT('dir', LPAD(n, 4, '0')), '{}',
       0, '00000000-0000-0000-0000-00000000b002', 100 + n, 1
FROM seq;

DROP FUNCTION le;
