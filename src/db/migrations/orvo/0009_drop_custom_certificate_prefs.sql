-- Custom certificates are gone; their preferences go too, above all the key's pass phrase,
-- which must not stay on disk.
-- +orvo Up
DELETE FROM cloud_state
  WHERE key IN ('pref:customCertificatePath', 'pref:customCertificateKey', 'pref:customCertificateDomain');

-- +orvo Down
-- Nothing to restore.
