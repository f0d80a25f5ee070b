-- The tables of the metadata journal that kivutil reads, with the columns it relies on.
CREATE DATABASE IF NOT EXISTS KIVCore CHARACTER SET utf8mb4;
USE KIVCore;

CREATE TABLE policy_agents (
  id VARCHAR(64) NOT NULL PRIMARY KEY,
  fdn VARCHAR(512) NOT NULL
);

CREATE TABLE policy_tiers (
  id INT NOT NULL PRIMARY KEY,
  primaryvolume VARCHAR(255) NOT NULL,
  agentid VARCHAR(64) NOT NULL
);

-- One row per version of an entry: the newest has the largest time.
CREATE TABLE core_metadata_journal (
  seq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  fileid VARCHAR(64) NOT NULL,
  name VARCHAR(1024) NULL,
  metadata MEDIUMTEXT NULL,
  isfile INT NOT NULL,
  parentid VARCHAR(64) NOT NULL,
  time BIGINT NOT NULL,
  SOURCE INT NOT NULL,
  KEY by_parent (parentid, fileid),
  KEY by_file (fileid)
);

CREATE TABLE file_status_monitor (
  fileid VARCHAR(64) NOT NULL PRIMARY KEY
);
