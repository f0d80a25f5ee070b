package main

import (
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha256"
	"encoding/base64"
	"encoding/json"
	"errors"
	"strings"
	"sync"
	"time"
)

// TokenSettings chooses the claims of the tokens the auth service issues. Tests set them
// through the control API so that "exp" lines up with a fake clock of their own.
type TokenSettings struct {
	Now          int64 `json:"now"`          // Unix seconds used as "now"; 0 means the real time
	AuthLifetime int64 `json:"authLifetime"` // seconds from now to the access token's "exp" (may be negative)
	RefLifetime  int64 `json:"refLifetime"`  // seconds from now to the refresh token's "exp"
	OmitExp      bool  `json:"omitExp"`      // issue tokens without an "exp" claim
}

// tokenIssuer makes and checks HS256 JSON Web Tokens signed with a key of this process.
type tokenIssuer struct {
	mu       sync.Mutex
	key      []byte
	settings TokenSettings
	serial   int64
}

func newTokenIssuer(authLifetime, refLifetime int64) *tokenIssuer {
	key := make([]byte, 32)
	if _, err := rand.Read(key); err != nil {
		panic(err)
	}
	return &tokenIssuer{key: key, settings: TokenSettings{AuthLifetime: authLifetime, RefLifetime: refLifetime}}
}

func (t *tokenIssuer) Settings() TokenSettings {
	t.mu.Lock()
	defer t.mu.Unlock()
	return t.settings
}

func (t *tokenIssuer) SetSettings(s TokenSettings) {
	t.mu.Lock()
	defer t.mu.Unlock()
	t.settings = s
}

var b64url = base64.RawURLEncoding

// Issue returns a new token of the kind "auth" or "ref" for the subject.
func (t *tokenIssuer) Issue(kind, subject string) string {
	t.mu.Lock()
	s := t.settings
	t.serial++
	serial := t.serial
	t.mu.Unlock()

	now := s.Now
	if now == 0 {
		now = time.Now().Unix()
	}
	lifetime := s.AuthLifetime
	if kind == "ref" {
		lifetime = s.RefLifetime
	}
	claims := map[string]interface{}{"sub": subject, "kind": kind, "iat": now, "jti": serial}
	if !s.OmitExp {
		claims["exp"] = now + lifetime
	}
	header, _ := json.Marshal(map[string]string{"alg": "HS256", "typ": "JWT"})
	payload, _ := json.Marshal(claims)
	signing := b64url.EncodeToString(header) + "." + b64url.EncodeToString(payload)
	return signing + "." + b64url.EncodeToString(t.sign(signing))
}

func (t *tokenIssuer) sign(s string) []byte {
	mac := hmac.New(sha256.New, t.key)
	mac.Write([]byte(s))
	return mac.Sum(nil)
}

// Check verifies that token was issued here with the given kind. Expiry is not checked:
// tests run the agent's clock apart from this one.
func (t *tokenIssuer) Check(token, kind string) error {
	parts := strings.Split(token, ".")
	if len(parts) != 3 {
		return errors.New("malformed token")
	}
	sig, err := b64url.DecodeString(parts[2])
	if err != nil || !hmac.Equal(sig, t.sign(parts[0]+"."+parts[1])) {
		return errors.New("bad token signature")
	}
	payload, err := b64url.DecodeString(parts[1])
	if err != nil {
		return errors.New("malformed token claims")
	}
	var claims struct {
		Kind string `json:"kind"`
	}
	if err := json.Unmarshal(payload, &claims); err != nil {
		return errors.New("malformed token claims")
	}
	if claims.Kind != kind {
		return errors.New("token of the wrong kind")
	}
	return nil
}
