package main

import (
	"encoding/json"
	"io"
	"net/http"
	"strconv"
)

// The control API, plain HTTP on its own address, for tests:
//
//	GET    /control/requests[?path=P][&full=1]  requests received (all, or those to path P),
//	                                   in order; bodies over 1 MiB only with full=1
//	DELETE /control/requests           forget them
//	GET    /control/counts             how many requests were received, by path
//	POST   /control/script             {"path": P, "steps": [Step...]}: script replies for P
//	GET    /control/script             the steps not used yet, by path
//	DELETE /control/script             drop every script
//	POST   /control/gate               {"name": N}: open gate N, letting go the requests that a
//	                                   step {"hold": N} holds, now and later
//	POST   /control/tokens             TokenSettings: "now", lifetimes, "omitExp"
//	POST   /control/config[?fdn=F]     the agent configuration (JSON) for F, or for any agent
//	POST   /control/options            {"legacyCommit": bool, "checkAuth": bool}
//	GET    /control/state              chunks, files, journal and notices
//	GET    /control/journal.sql[?source=N]  the journal as INSERT statements for the server's
//	                                   database (core_metadata_journal; SOURCE N)
//	POST   /control/reset              forget requests, scripts, state and configurations
//	GET    /control/addresses          where the services listen
func (s *Server) controlHandler() http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/control/requests", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case http.MethodGet:
			q := r.URL.Query()
			writeJSON(w, s.recorder.List(q.Get("path"), q.Get("full") == "1"))
		case http.MethodDelete:
			s.recorder.Clear()
		default:
			http.Error(w, "GET or DELETE", http.StatusMethodNotAllowed)
		}
	})
	mux.HandleFunc("/control/counts", func(w http.ResponseWriter, r *http.Request) {
		writeJSON(w, s.recorder.Counts())
	})
	mux.HandleFunc("/control/script", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case http.MethodGet:
			writeJSON(w, s.scripts.Pending())
		case http.MethodDelete:
			s.scripts.Clear()
		case http.MethodPost:
			var sc Script
			if !readJSON(w, r, &sc) {
				return
			}
			if sc.Path == "" {
				http.Error(w, "script without a path", http.StatusBadRequest)
				return
			}
			s.scripts.Set(sc)
		default:
			http.Error(w, "GET, POST or DELETE", http.StatusMethodNotAllowed)
		}
	})
	mux.HandleFunc("/control/gate", func(w http.ResponseWriter, r *http.Request) {
		var g struct {
			Name string `json:"name"`
		}
		if r.Method != http.MethodPost {
			http.Error(w, "POST", http.StatusMethodNotAllowed)
			return
		}
		if !readJSON(w, r, &g) {
			return
		}
		if g.Name == "" {
			http.Error(w, "gate without a name", http.StatusBadRequest)
			return
		}
		s.scripts.OpenGate(g.Name)
	})
	mux.HandleFunc("/control/tokens", func(w http.ResponseWriter, r *http.Request) {
		if r.Method == http.MethodGet {
			writeJSON(w, s.tokens.Settings())
			return
		}
		settings := s.tokens.Settings()
		if !readJSON(w, r, &settings) {
			return
		}
		s.tokens.SetSettings(settings)
	})
	mux.HandleFunc("/control/config", func(w http.ResponseWriter, r *http.Request) {
		var cfg json.RawMessage
		if !readJSON(w, r, &cfg) {
			return
		}
		s.mu.Lock()
		s.configs[r.URL.Query().Get("fdn")] = cfg
		s.mu.Unlock()
	})
	mux.HandleFunc("/control/options", func(w http.ResponseWriter, r *http.Request) {
		s.mu.Lock()
		opts := struct {
			LegacyCommit bool `json:"legacyCommit"`
			CheckAuth    bool `json:"checkAuth"`
		}{s.legacy, s.checkAuth}
		s.mu.Unlock()
		if r.Method == http.MethodPost && !readJSON(w, r, &opts) {
			return
		}
		s.mu.Lock()
		s.legacy, s.checkAuth = opts.LegacyCommit, opts.CheckAuth
		s.mu.Unlock()
		writeJSON(w, opts)
	})
	mux.HandleFunc("/control/state", func(w http.ResponseWriter, r *http.Request) {
		writeJSON(w, s.store.Snapshot())
	})
	mux.HandleFunc("/control/journal.sql", func(w http.ResponseWriter, r *http.Request) {
		source := 0
		if v := r.URL.Query().Get("source"); v != "" {
			n, err := strconv.Atoi(v)
			if err != nil {
				http.Error(w, "bad source: "+v, http.StatusBadRequest)
				return
			}
			source = n
		}
		w.Header().Set("Content-Type", "application/sql")
		io.WriteString(w, s.store.JournalSQL(source))
	})
	mux.HandleFunc("/control/reset", func(w http.ResponseWriter, r *http.Request) {
		s.recorder.Clear()
		s.scripts.Clear()
		s.store.Reset()
		s.mu.Lock()
		s.configs = map[string]json.RawMessage{}
		s.legacy, s.checkAuth = false, s.opts.CheckAuth
		s.mu.Unlock()
		s.tokens.SetSettings(TokenSettings{AuthLifetime: s.opts.AuthLifetime, RefLifetime: s.opts.RefLifetime})
	})
	mux.HandleFunc("/control/addresses", func(w http.ResponseWriter, r *http.Request) {
		s.mu.Lock()
		defer s.mu.Unlock()
		writeJSON(w, Addresses{HTTPS: s.httpsAddr, HTTP: s.httpAddr, Control: s.controlAddr})
	})
	return mux
}

func writeJSON(w http.ResponseWriter, v interface{}) {
	w.Header().Set("Content-Type", "application/json")
	json.NewEncoder(w).Encode(v)
}

func readJSON(w http.ResponseWriter, r *http.Request, v interface{}) bool {
	body, err := io.ReadAll(r.Body)
	if err == nil {
		err = json.Unmarshal(body, v)
	}
	if err != nil {
		http.Error(w, "bad JSON: "+err.Error(), http.StatusBadRequest)
		return false
	}
	return true
}
