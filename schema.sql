-- Tables of the Quillnest database. The server creates no tables; apply this file with
-- the mariadb client before the first start (scripts/run.sh does) and in tests.

-- Tags that label the archive's pages. `id` holds 24 lower-case hexadecimal digits;
-- names are 1 to 64 bytes, which VARCHAR(64) (counted in characters) always holds.
CREATE TABLE IF NOT EXISTS `tag` (
  `id` VARCHAR(24) NOT NULL,
  `type` VARCHAR(32) NOT NULL,
  `name` VARCHAR(64) NOT NULL,
  `disabled` BOOLEAN NOT NULL DEFAULT FALSE,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8 COLLATE=utf8_general_ci;

-- Everyone who ever signed in through the wiki, with a local role. `id` is the wiki user
-- name as the wiki spells it. It is compared byte for byte (utf8mb4_bin): under a case- and
-- accent-insensitive collation the wiki's distinct accounts "Bob" and "BOB" or "José" and
-- "Jose" would share one row, and so one local identity. utf8mb4, since a wiki name may
-- hold characters beyond the Basic Multilingual Plane, which utf8 (utf8mb3) refuses.
CREATE TABLE IF NOT EXISTS `user` (
  `id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `role` VARCHAR(64) NOT NULL DEFAULT 'member',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Sessions, when the configuration keeps them in the database ("sessions": {"store": "db"}).
-- `digest` is the SHA-256 digest of the session ID in hexadecimal; the ID itself (the
-- cookie's value) is stored nowhere, so a copy of this table signs nobody in. `user` is the
-- full user ID ("wiki:" and the `user` table's id); `time` the last refresh, in
-- microseconds since 1970 (UTC). Rows older than the 72-hour lifetime are deleted by the
-- server in the background.
CREATE TABLE IF NOT EXISTS `session` (
  `digest` CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `user` VARCHAR(320) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `time` BIGINT NOT NULL,
  PRIMARY KEY (`digest`),
  KEY `session_time` (`time`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
